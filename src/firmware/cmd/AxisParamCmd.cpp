// Handlers of the axis parameter commands.
#include "firmware/cmd/AxisParamCmd.h"

#include <cmath>
#include <cstddef>

#include "firmware/cmd/CmdSupport.h"
#include "firmware/ecat/Cia402.h"
#include "firmware/ecat/FwErrors.h"
#include "firmware/ecat/ServoAxis.h"
#include "firmware/motion/AxisGuard.h"
#include "firmware/motion/MotAxis.h"

namespace {

// Payload offsets.
constexpr std::size_t kAt1 = 1;
constexpr std::size_t kAt2 = 2;
constexpr std::size_t kAt3 = 3;
constexpr std::size_t kAt4 = 4;
constexpr std::size_t kPattAt = 4;  // the five doubles of commands 102 and 103

constexpr std::uint8_t kStartCondLimit = 6;  // types and comparisons 0..5
constexpr std::uint32_t kSdLatchSrcMask = 0x18u;  // SdCfg flags bits 3-4
constexpr int kSdLatchSrcShift = 3;
constexpr int kSdFilterShift = 16;

#pragma pack(push, 1)
// Packed to one byte because this and the structs below are copied to and from the payload byte
// for byte; with default alignment TSoftLimArg, for one, would get padding after its two leading
// bytes and its doubles would miss their offsets.
struct TPattArg {
  double fStartSpd;
  double fEndSpd;
  double fWorkSpd;
  double fAcc;
  double fDec;
};
// Copied from +2, so the u16 mode fills +2..+3 and the five doubles begin at +4, where command 103
// writes them back.
struct TPattSetArg {
  std::uint16_t nMode;
  TPattArg patt;
};
struct TMioArg {
  std::uint16_t nCode;
  std::uint32_t nValue;
};
struct TStartCondArg {
  std::uint16_t nRefAxis;
  std::uint16_t nType;
  std::uint16_t nCmp;
  double fPos;
};
struct TMinTimeArg {
  float fAccTime;
  float fDecTime;
  double fSpdThr;
};
struct TInPosArg {
  std::uint8_t bOn;
  double fWidth;
};
struct TSoftLimArg {
  std::uint8_t nEnable;
  std::uint8_t nStopMode;
  double fNeg;
  double fPos;
};
struct TSdInputArg {
  std::uint8_t bInvert;
  std::uint32_t nInput;
  std::uint32_t nFilter;
};
struct TSdLatchArg {
  std::uint8_t nSource;
  double fOffset;
};
#pragma pack(pop)
// These asserts tie the structs to the wire layout, so a reordered or retyped field stops the
// build instead of silently shifting what clients send and read. For command 102 the last byte
// used is 2 + 2 + 40 = 44 bytes into the payload.
static_assert(sizeof(TPattArg) == 40 && sizeof(TStartCondArg) == 14 && sizeof(TMinTimeArg) == 16);
static_assert(kAt2 + sizeof(TPattSetArg) == 44 && kAt2 + offsetof(TPattSetArg, patt) == kPattAt);
static_assert(sizeof(TMioArg) == 6 && offsetof(TMioArg, nValue) == 2);
static_assert(sizeof(TInPosArg) == 9 && sizeof(TSoftLimArg) == 18 && sizeof(TSdInputArg) == 9 &&
              sizeof(TSdLatchArg) == 9);
static_assert(offsetof(TSoftLimArg, fNeg) == 2 && offsetof(TSdInputArg, nFilter) == 5 &&
              offsetof(TStartCondArg, fPos) == 6 && offsetof(TMinTimeArg, fSpdThr) == 8);

// Gives the live record without a range check: the axis must already have passed the axis test,
// and the caller must hold the application lock while it uses the reference.
TAxisSetup& Setup(std::uint16_t a) { return g_axisSetup[a]; }

std::uint8_t BitOf(std::uint32_t nWord, std::uint32_t nMask) { return (nWord & nMask) != 0 ? 1 : 0; }

// Only bit 0 of the client's byte counts, so 1 and 3 set the flag while 0 and 2 clear it; the
// other bits of the word stay as they are.
void PutBit(std::uint32_t& nWord, std::uint32_t nMask, std::uint8_t nValue) {
  nWord = (nValue & 1u) != 0 ? (nWord | nMask) : (nWord & ~nMask);
}

// Float arguments widen to double on the way in, which keeps NaN and infinity recognisable, so the
// same test serves both types.
bool Finite(double a) { return std::isfinite(a); }
bool Finite(double a, double b) { return Finite(a) && Finite(b); }

// A set/get command on one value of type T at nValOff, chosen by the selector
// byte at nSelOff: access(axis, value, bSet) stores (returning FW_OK or a
// refusal) or fills the value.
template <typename T, typename F>
void SelectorCmd(PciCmd* pItem, std::size_t nSelOff, std::size_t nValOff, bool bPassedOnSet, F access) {
  std::uint16_t a = 0;
  // On failure the helper has already finished the command, so the handler must return without a
  // second Cmd_Finish.
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  std::uint8_t nSel = 0;
  T value{};
  // The value is read before the selector is looked at, so a get must also carry the full field;
  // that same check guarantees room for the answer.
  if (!Cmd_Get(pItem, nSelOff, &nSel) || !Cmd_Get(pItem, nValOff, &value)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  // Taken only once the payload has been decoded, and held through the access and the finish, so a
  // set of several fields becomes visible to the tick as a whole.
  TFwAppLock lock;
  if (nSel == 0) {
    const std::int32_t nCode = access(a, value, true);
    // A refusal from access becomes the result code and also withholds the passed flag. The
    // payload isn't rewritten on a set, so the client gets back the values it sent.
    Cmd_Finish(pItem, nCode == FW_OK && bPassedOnSet, nCode);
    return;
  }
  // The return code is dropped here: a get always answers FW_OK, so an access function must not
  // rely on reporting an error from its read branch.
  access(a, value, false);
  Cmd_Put(pItem, nValOff, value);
  Cmd_Finish(pItem, false, FW_OK);
}

// A pure get of one value of type T at nValOff; read(axis) gives it.
template <typename T, typename F>
void GetCmd(PciCmd* pItem, bool bAxis16, std::size_t nValOff, F read) {
  std::uint16_t a = 0;
  if (!(bAxis16 ? Cmd_TakeAxis16(pItem, &a) : Cmd_TakeAxis8(pItem, &a))) return;
  // A get reads nothing from this field but writes its answer there, so the request must already
  // be long enough: for a double at +4 that means 12 bytes.
  if (!Cmd_Has(pItem, nValOff + sizeof(T))) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  Cmd_Put(pItem, nValOff, static_cast<T>(read(a)));
  Cmd_Finish(pItem, false, FW_OK);
}

// A set of one value of type T at nValOff; store(axis, value) answers FW_OK or a refusal.
template <typename T, typename F>
void SetCmd(PciCmd* pItem, bool bAxis16, std::size_t nValOff, bool bPassed, F store) {
  std::uint16_t a = 0;
  if (!(bAxis16 ? Cmd_TakeAxis16(pItem, &a) : Cmd_TakeAxis8(pItem, &a))) return;
  T value{};
  if (!Cmd_Get(pItem, nValOff, &value)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  // The store function must make all its checks before its first write, because nothing is rolled
  // back when it returns a refusal.
  const std::int32_t nCode = store(a, value);
  Cmd_Finish(pItem, bPassed && nCode == FW_OK, nCode);
}

// Commands 112 and 114: a new scale, refused while the axis moves.
template <typename F>
void SetScale(PciCmd* pItem, F apply) {
  // SetCmd runs this under the application lock, so the idle check and the change of scale form
  // one step and no motion can start between them. A scale of 0 is accepted, which is why code
  // that divides by a scale tests for 0 first.
  SetCmd<double>(pItem, true, kAt4, false, [&](std::uint16_t a, double fScale) {
    if (!Finite(fScale)) return ERR_INVALID_ARG;
    const std::int32_t nBusy = Cmd_CheckAxisIdle(a);
    if (nBusy != FW_OK) return nBusy;
    apply(a, fScale);
    return FW_OK;
  });
}

}  // namespace

// ---- Mio properties ------------------------------------------------------------------

void DspCmd_SetMioProp(PciCmd* pItem, bool /*bFirst*/) {
  SetCmd<TMioArg>(pItem, true, kAt2, false, [](std::uint16_t a, const TMioArg& v) {
    // The status record type is kept by the servo layer, not with the other Mio properties, and
    // only the low byte of the value reaches it: 0x0103 is passed on as 3.
    if (v.nCode == MIO_CODE_STATUS_TYPE) {
      Servo_SetMioProp60(a, v.nValue & 0xFFu);
    } else {
      Mio_SetProp(a, v.nCode, v.nValue);
    }
    return FW_OK;
  });
}

void DspCmd_GetMioProp(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  std::uint16_t nCode = 0;
  if (!Cmd_TakeAxis16(pItem, &a)) return;
  // Written out instead of using GetCmd because the request also carries an input, the property
  // code, and the answer has its own result code. Together the fields need 8 bytes.
  if (!Cmd_Get(pItem, kAt2, &nCode) || !Cmd_Has(pItem, kAt4 + sizeof(std::uint32_t))) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  std::int32_t nErr = FW_OK;
  TFwAppLock lock;  // the record type follows the axis map, which the end of a configuration rebuilds
  // Only Mio_GetProp can change nErr; the status record type is always answered with FW_OK.
  const std::uint32_t nValue = nCode == MIO_CODE_STATUS_TYPE ? Servo_GetStatusRecordType(a) : Mio_GetProp(a, nCode, &nErr);
  Cmd_Put(pItem, kAt4, nValue);
  Cmd_Finish(pItem, false, nErr);
}

// ---- Speed pattern and jerk ratio ----------------------------------------------------------

void DspCmd_SetSpeedPattern(PciCmd* pItem, bool /*bFirst*/) {
  SetCmd<TPattSetArg>(pItem, false, kAt2, false, [](std::uint16_t a, const TPattSetArg& arg) {
    const TPattArg& v = arg.patt;
    // All five values are tested before the first store, so a refused request leaves the old
    // pattern whole. Signs and zero are not tested here; the motion commands check the working
    // pattern when they start.
    if (!Finite(v.fStartSpd, v.fEndSpd) || !Finite(v.fWorkSpd, v.fAcc) || !Finite(v.fDec)) return ERR_INVALID_ARG;
    TSpdPatt& p = Setup(a).DefSpdPatt;
    // Replaces only the profile mode bits; mode bits outside the mask are dropped and the
    // pattern's other flags survive.
    p.nPattFlags = (p.nPattFlags & ~SPF_PROF_MODE_MASK) | (arg.nMode & SPF_PROF_MODE_MASK);
    p.fStartSpd = v.fStartSpd;
    p.fEndSpd = v.fEndSpd;
    p.fWorkSpd = v.fWorkSpd;
    p.fAcc = v.fAcc;
    p.fDec = v.fDec;
    Sx_ClearError(a);
    return FW_OK;
  });
}

void DspCmd_GetSpeedPattern(PciCmd* pItem, bool /*bFirst*/) {
  std::uint16_t a = 0;
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (!Cmd_Has(pItem, kPattAt + sizeof(TPattArg))) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  TFwAppLock lock;
  const TSpdPatt& p = Setup(a).DefSpdPatt;
  // Masked the same way as in the set, so the client sees just the profile mode and not the other
  // pattern flags.
  Cmd_Put(pItem, kAt2, static_cast<std::uint16_t>(p.nPattFlags & SPF_PROF_MODE_MASK));
  Cmd_Put(pItem, kPattAt, TPattArg{p.fStartSpd, p.fEndSpd, p.fWorkSpd, p.fAcc, p.fDec});
  Cmd_Finish(pItem, false, FW_OK);
}

void DspCmd_SetJerkRatio(PciCmd* pItem, bool /*bFirst*/) {
  SetCmd<float>(pItem, false, kAt4, false, [](std::uint16_t a, float r) {
    if (!Finite(r)) return ERR_INVALID_ARG;
    // The client gives the S-curve share, while the pattern holds its complement, the
    // constant-acceleration share: 0.25 is stored as 0.75, and the get turns it back into 0.25.
    Setup(a).DefSpdPatt.fConstAccRatio = static_cast<double>(1.0f - r);
    Sx_ClearError(a);
    return FW_OK;
  });
}

void DspCmd_GetJerkRatio(PciCmd* pItem, bool /*bFirst*/) {
  GetCmd<float>(pItem, false, kAt4,
                [](std::uint16_t a) { return 1.0f - static_cast<float>(Setup(a).DefSpdPatt.fConstAccRatio); });
}

// ---- Start condition -----------------------------------------------------------------------

void DspCmd_SetStartCondEnv(PciCmd* pItem, bool /*bFirst*/) {
  // Doesn't use SetCmd, which would raise the passed flag on every FW_OK; here an ignored setting
  // must answer FW_OK without that flag.
  std::uint16_t a = 0;
  TStartCondArg v{};
  if (!Cmd_TakeAxis8(pItem, &a)) return;
  if (!Cmd_Get(pItem, kAt2, &v) || !Finite(v.fPos)) {
    Cmd_Finish(pItem, false, ERR_INVALID_ARG);
    return;
  }
  // The reference axis must pass the same test as the commanded axis, and this comes before the
  // range test, so an unmapped reference is reported even when type or comparison is out of range.
  const std::int32_t nRef = Cmd_CheckAxis(v.nRefAxis);
  if (nRef != FW_OK) {
    Cmd_Finish(pItem, false, nRef);
    return;
  }
  // A client can tell an ignored setting from a stored one only by the missing passed flag. The
  // limit also makes the narrowing to uint8 below lossless.
  if (v.nType >= kStartCondLimit || v.nCmp >= kStartCondLimit) {
    Cmd_Finish(pItem, false, FW_OK);  // out-of-range settings are ignored
    return;
  }
  TFwAppLock lock;
  TAxisSetup& s = Setup(a);
  s.nStartCondAxis = v.nRefAxis;
  s.nStartCondType = static_cast<std::uint8_t>(v.nType);
  s.nStartCondCmp = static_cast<std::uint8_t>(v.nCmp);
  s.fStartCondPos = v.fPos;
  Cmd_Finish(pItem, true, FW_OK);
}

void DspCmd_GetStartCondEnv(PciCmd* pItem, bool /*bFirst*/) {
  GetCmd<TStartCondArg>(pItem, false, kAt2, [](std::uint16_t a) {
    const TAxisSetup& s = Setup(a);
    return TStartCondArg{s.nStartCondAxis, s.nStartCondType, s.nStartCondCmp, s.fStartCondPos};
  });
}

void DspCmd_SetStartCondEnable(PciCmd* pItem, bool /*bFirst*/) {
  // The two payload bytes are taken as one little-endian word: +2 is the low byte (enable) and +3
  // the high byte (one-shot). Bytes 01 00 give 0x0001, enabled and not one-shot; 01 01 gives
  // 0x0101, both.
  SetCmd<std::uint16_t>(pItem, false, kAt2, true, [](std::uint16_t a, std::uint16_t v) {
    Setup(a).bStartCondEnable = static_cast<std::uint8_t>(v & 0xFFu);
    Setup(a).bStartCondOnce = static_cast<std::uint8_t>(v >> 8);
    return FW_OK;
  });
}

void DspCmd_GetStartCondEnable(PciCmd* pItem, bool /*bFirst*/) {
  GetCmd<std::uint16_t>(pItem, false, kAt2, [](std::uint16_t a) {
    // The shift binds tighter than the OR, so this rebuilds the word of the set command with the
    // one-shot byte on top.
    return static_cast<std::uint16_t>(Setup(a).bStartCondEnable | Setup(a).bStartCondOnce << 8);
  });
}

// ---- Scales ---------------------------------------------------------------------------------

void DspCmd_SetUnitDist(PciCmd* pItem, bool /*bFirst*/) {
  SetScale(pItem, [](std::uint16_t a, double fScale) {
    TMotAxis& x = g_motAxis[a];
    // The hold flag brackets the whole change, since scale and commanded position only make sense
    // as a pair; it must be cleared again on every path out.
    MotAxis_SetFlags(&x, MAF_HELD, true);
    // Converts to pulses with the old scale, so this must come before the new scale is stored. The
    // axis stays at the same pulse count and only its value in user units changes: position 10.0
    // at scale 1000 is 10000 pulses, which at scale 2000 becomes 5.0.
    const std::int32_t p = Mot_TruncToInt32(x.fCmdPos * g_servoAxes[a].fPosScale);
    g_servoAxes[a].fPosScale = fScale;
    // With a scale of 0 the position is kept as the plain pulse count, which avoids the division.
    x.fCmdPos = fScale != 0.0 ? p / fScale : p;
    MotAxis_SetFlags(&x, MAF_HELD, false);
  });
}

void DspCmd_GetUnitDist(PciCmd* pItem, bool /*bFirst*/) {
  GetCmd<double>(pItem, true, kAt4, [](std::uint16_t a) { return g_servoAxes[a].fPosScale; });
}

void DspCmd_SetUnitSpeed(PciCmd* pItem, bool /*bFirst*/) {
  // Unlike the position scale, nothing is converted here. The speed threshold of command 121 is
  // stored already scaled, so its stored number stays while the value read back changes.
  SetScale(pItem, [](std::uint16_t a, double fScale) { g_servoAxes[a].fVelScale = fScale; });
}

void DspCmd_GetUnitSpeed(PciCmd* pItem, bool /*bFirst*/) {
  GetCmd<double>(pItem, true, kAt4, [](std::uint16_t a) { return g_servoAxes[a].fVelScale; });
}

// ---- Speed ratio, minimum ramp times, in-position check ----------------------------------------

void DspCmd_SpeedRatio(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<float>(pItem, kAt2, kAt4, true, [](std::uint16_t a, float& v, bool bSet) {
    if (!bSet) {
      v = Setup(a).fSpeedRatio;
      return FW_OK;
    }
    // Only finiteness is checked; the ratio takes part in the working pattern, whose resulting
    // velocity is tested when a motion starts.
    if (!Finite(v)) return ERR_INVALID_ARG;
    Setup(a).fSpeedRatio = v;
    return FW_OK;
  });
}

void DspCmd_MinAccDecTime(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<TMinTimeArg>(pItem, kAt2, kAt4, true, [](std::uint16_t a, TMinTimeArg& v, bool bSet) {
    TAxisSetup& s = Setup(a);
    const double fVelScale = g_servoAxes[a].fVelScale;
    if (!bSet) {
      const double fThr = static_cast<double>(s.nMinTimeSpdThr);
      // Turns the stored threshold back into user units, or returns it unscaled when the velocity
      // scale is 0. A stored 50000 reads as 50.0 at scale 1000, and as 25.0 once the scale has
      // been set to 2000.
      v = TMinTimeArg{s.fMinAccTime, s.fMinDecTime, fVelScale != 0.0 ? fThr / fVelScale : fThr};
      return FW_OK;
    }
    if (!Finite(v.fAccTime, v.fDecTime) || !Finite(v.fSpdThr)) return ERR_INVALID_ARG;
    s.fMinAccTime = v.fAccTime;
    s.fMinDecTime = v.fDecTime;
    // The threshold is kept as a whole number in scaled units, so a fraction is cut off and may
    // not read back exactly: 1.2345 at scale 1000 is stored as 1234 and read as 1.234.
    s.nMinTimeSpdThr = static_cast<std::uint32_t>(Mot_TruncToInt32(v.fSpdThr * fVelScale));
    return FW_OK;
  });
}

void DspCmd_InPosCheck(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<TInPosArg>(pItem, kAt2, kAt3, false, [](std::uint16_t a, TInPosArg& v, bool bSet) {
    TAxisSetup& s = Setup(a);
    if (!bSet) {
      v = TInPosArg{BitOf(MotAxis_GetMioProp(a), MIO_INPOS_POS_ERROR), s.fInPosWidth};
      return FW_OK;
    }
    if (!Finite(v.fWidth)) return ERR_INVALID_ARG;
    // The switch is a bit in the axis's Mio properties while the width lies in the axis setup, so
    // both are written only after the width has passed its check.
    Mio_UpdateBits(a, MIO_INPOS_POS_ERROR, (v.bOn & 1u) != 0);
    s.fInPosWidth = v.fWidth;
    return FW_OK;
  });
}

// ---- Ring axis --------------------------------------------------------------------------------

void DspCmd_RingEnable(PciCmd* pItem, bool /*bFirst*/) {
  // The byte is stored and returned unchanged rather than reduced to 0 or 1, and no value is
  // refused.
  SelectorCmd<std::uint8_t>(pItem, kAt2, kAt3, false, [](std::uint16_t a, std::uint8_t& v, bool bSet) {
    if (bSet) {
      Setup(a).bRingAxis = v;
    } else {
      v = Setup(a).bRingAxis;
    }
    return FW_OK;
  });
}

void DspCmd_RingRange(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<double>(pItem, kAt2, kAt4, false, [](std::uint16_t a, double& v, bool bSet) {
    if (!bSet) {
      v = Setup(a).fRingRange;
      return FW_OK;
    }
    if (!Finite(v)) return ERR_INVALID_ARG;
    Setup(a).fRingRange = v;
    return FW_OK;
  });
}

void DspCmd_RingDirMode(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<std::uint8_t>(pItem, kAt2, kAt3, false, [](std::uint16_t a, std::uint8_t& v, bool bSet) {
    if (bSet) {
      Setup(a).nRingDirMode = v;
    } else {
      v = Setup(a).nRingDirMode;
    }
    return FW_OK;
  });
}

// ---- Drive mode and software limits ----------------------------------------------------------------

void DspCmd_DriveMode(PciCmd* pItem, bool /*bFirst*/) {
  // The selector is at +1 and the value at +2 here and in the software limit command, one byte
  // earlier than in the other selector commands.
  SelectorCmd<std::uint8_t>(pItem, kAt1, kAt2, false, [](std::uint16_t a, std::uint8_t& v, bool bSet) {
    if (!bSet) {
      v = Servo_GetOpMode(a);
      return FW_OK;
    }
    std::int32_t nErr = FW_OK;
    Servo_SetOpMode(a, v, &nErr);
    // CSV and CST are the CiA 402 cyclic velocity and torque modes, in which the drive doesn't
    // follow position setpoints, so a motion still active on the axis is ended through
    // Sx_MotionDone. An idle axis is left alone.
    if ((v == OPMODE_CSV || v == OPMODE_CST) && g_motAxis[a].nMotType != MOT_TYPE_IDLE) Sx_MotionDone(&g_motAxis[a]);
    return nErr;
  });
}

void DspCmd_SoftLimit(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<TSoftLimArg>(pItem, kAt1, kAt2, false, [](std::uint16_t a, TSoftLimArg& v, bool bSet) {
    TAxisSetup& s = Setup(a);
    if (!bSet) {
      // The answer is gathered from two places: the stop mode comes from a Mio property bit, the
      // enable byte and both limits from the axis setup.
      v = TSoftLimArg{static_cast<std::uint8_t>(s.nSoftLimEnable & 0xFF), BitOf(MotAxis_GetMioProp(a), MIO_SWLIMIT_STOP_DEC),
                      s.fSoftLimNeg, s.fSoftLimPos};
      return FW_OK;
    }
    // Must precede the enable store, or a refused request could switch on limits with the old
    // positions.
    if (!Finite(v.fNeg, v.fPos)) return ERR_INVALID_ARG;
    s.nSoftLimEnable = v.nEnable;
    Mio_UpdateBits(a, MIO_SWLIMIT_STOP_DEC, (v.nStopMode & 1u) != 0);
    s.fSoftLimNeg = v.fNeg;
    s.fSoftLimPos = v.fPos;
    return FW_OK;
  });
}

// ---- Speed change on a digital input ---------------------------------------------------------------

void DspCmd_SxSdInputEnv(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<TSdInputArg>(pItem, kAt2, kAt3, false, [](std::uint16_t a, TSdInputArg& v, bool bSet) {
    TSdCfg& c = Setup(a).SdCfg;
    if (!bSet) {
      v = TSdInputArg{BitOf(c.nSdFlags, SDF_INVERT), c.nSdInput, c.nSdFlags >> kSdFilterShift};
      return FW_OK;
    }
    PutBit(c.nSdFlags, SDF_INVERT, v.bInvert);
    c.nSdInput = v.nInput;
    // The filter takes the upper 16 bits and the lower half is preserved, which holds the latch
    // source of command 942. A filter of 5 is stored as 0x00050000; bits above the low 16 of the
    // client's value are cut, so 0x12345 becomes 0x2345.
    c.nSdFlags = (c.nSdFlags & 0xFFFFu) | ((v.nFilter & 0xFFFFu) << kSdFilterShift);
    return FW_OK;
  });
}

void DspCmd_SxSdSpeed(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<double>(pItem, kAt2, kAt4, false, [](std::uint16_t a, double& v, bool bSet) {
    if (!bSet) {
      v = Setup(a).SdCfg.fSdSpeed;
      return FW_OK;
    }
    if (!Finite(v)) return ERR_INVALID_ARG;
    // Goes to the same SdCfg record as the other speed change commands but leaves its flag word
    // untouched, so setting the speed doesn't enable the function.
    Setup(a).SdCfg.fSdSpeed = v;
    return FW_OK;
  });
}

void DspCmd_SxSdLatch(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<TSdLatchArg>(pItem, kAt2, kAt3, false, [](std::uint16_t a, TSdLatchArg& v, bool bSet) {
    TSdCfg& c = Setup(a).SdCfg;
    if (!bSet) {
      v = TSdLatchArg{static_cast<std::uint8_t>((c.nSdFlags & kSdLatchSrcMask) >> kSdLatchSrcShift), c.fSdOffset};
      return FW_OK;
    }
    if (!Finite(v.fOffset)) return ERR_INVALID_ARG;
    // The source is shifted into bits 3-4 and masked, so only its two low bits count: 3 gives
    // 0x18, while 5 gives 0x28, is cut to 0x08 and reads back as 1.
    c.nSdFlags = (c.nSdFlags & ~kSdLatchSrcMask) | ((std::uint32_t{v.nSource} << kSdLatchSrcShift) & kSdLatchSrcMask);
    // The offset is stored as a magnitude: a client that sets -2.5 reads back 2.5.
    c.fSdOffset = std::fabs(v.fOffset);
    return FW_OK;
  });
}

void DspCmd_SxSdKeep(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<std::uint8_t>(pItem, kAt2, kAt3, false, [](std::uint16_t a, std::uint8_t& v, bool bSet) {
    TSdCfg& c = Setup(a).SdCfg;
    if (bSet) {
      // Changes one bit of the flag word shared with commands 940, 942 and 944, so the settings
      // may be sent in any order without undoing one another.
      PutBit(c.nSdFlags, SDF_KEEP, v);
    } else {
      v = BitOf(c.nSdFlags, SDF_KEEP);
    }
    return FW_OK;
  });
}

void DspCmd_SxSdEnable(PciCmd* pItem, bool /*bFirst*/) {
  SelectorCmd<std::uint8_t>(pItem, kAt2, kAt3, false, [](std::uint16_t a, std::uint8_t& v, bool bSet) {
    TSdCfg& c = Setup(a).SdCfg;
    if (bSet) {
      // Switches the function without touching input, speed or latch settings, which therefore
      // survive a disable and apply again at the next enable.
      PutBit(c.nSdFlags, SDF_ENABLE, v);
    } else {
      v = BitOf(c.nSdFlags, SDF_ENABLE);
    }
    return FW_OK;
  });
}
