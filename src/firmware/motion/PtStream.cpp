// Position-time streaming: the channel records. Nothing opens a channel yet,
// so the executor has nothing to do.
#include "firmware/motion/PtStream.h"

TPtmChannel g_ptmChannel[PTM_CHANNELS];

void Ptm_RunItems(std::uint8_t /*nChannel*/) {}

std::uint32_t Ptm_GetChannelFlags(std::uint8_t nChannel) {
  if (nChannel >= PTM_CHANNELS) return 0;
  return g_ptmChannel[nChannel].nPtmFlags;
}
