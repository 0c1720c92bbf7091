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
    if (res.Valid) {
        // The midpoint between the inner and the outer brightness follows the fringe that meets
        // the rim, and the fringes move from frame to frame: frames that stood still would show
        // shifts of several pixels. The steepest brightness step across the rim stays on the rim
        // whatever the fringe phase, so the registered circle is measured on that.
        TIFPupilInfo start = res;
        start.Obstruction = 0.0;
        const TIFPupilInfo edge = RefinePupilEdges(frame, start, 0.0);
        if (std::isfinite(edge.CX) && std::isfinite(edge.CY) && std::isfinite(edge.R)) {
            res.CX = edge.CX;
            res.CY = edge.CY;
            res.R = edge.R;
        }
    }
    res.Obstruction = pupil.Obstruction;
    res.ObsDX = pupil.ObsDX;
    res.ObsDY = pupil.ObsDY;
    res.Manual = pupil.Manual;
    return res;
}

}  // namespace vexo
