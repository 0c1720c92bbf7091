// Registration of the frames of a PSI series against the series outline.
#include <cmath>

#include "IFPupil.h"

namespace vexo {

TIFPupilInfo RegisterFramePupil(const TDoubleImage& frame, const TIFPupilInfo& pupil) {
    TIFPupilInfo res;
    res.Valid = false;
    // An outline from a file or a hand that is not finite cannot be refined.
    if (!pupil.Valid || !std::isfinite(pupil.CX) || !std::isfinite(pupil.CY) || !std::isfinite(pupil.R) ||
        !(pupil.R > 0.0) || frame.empty())
        return res;
    const TDoubleImage g = BoxBlur3(frame, 1);
    double step = 0.0;
    res = RefineRimOnBrightness(g, pupil, 4, pupil.Obstruction, true, step);
    const bool moved = res.CX != pupil.CX || res.CY != pupil.CY || res.R != pupil.R;
    res.Valid = step >= 0.1 && moved;
    res.Obstruction = pupil.Obstruction;
    res.ObsDX = pupil.ObsDX;
    res.ObsDY = pupil.ObsDY;
    res.Manual = pupil.Manual;
    return res;
}

}  // namespace vexo
