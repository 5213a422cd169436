// Spline tables.
#include "firmware/interp/IxSpline.h"

void Ix_FreeSplineTable(TIxSplineTable* pTable) { (void)pTable; }
double IxSpline_Eval(const TIxSplineTable& /*t*/, int /*nAxis*/, double /*s*/) { return 0.0; }
