// Removal of sensor readout stripes (a fixed offset per column or row), measured on the
// background outside the pupil and removed only when significant and consistent on both
// sides of the pupil.
#pragma once

#include "IFModel.h"
#include "ImageTypes.h"

namespace vexo {

// True when a profile was subtracted; ColRms/RowRms are the removed amplitudes (0 when dropped).
bool RemoveBackgroundStripes(TDoubleImage& img, const TIFPupilInfo& pupil, double& colRms, double& rowRms);
// The same without touching Img: Cleaned = Img with the profiles subtracted when True, left
// empty (no copy made) when no stripes are removed.
bool RemoveBackgroundStripes(const TDoubleImage& img, const TIFPupilInfo& pupil, TDoubleImage& cleaned,
                             double& colRms, double& rowRms);
// Noise of one background pixel from neighbour differences; NaN when not measurable.
double BackgroundNoiseSigma(const TDoubleImage& img, const TIFPupilInfo& pupil, bool vertical);
// Detrended background level per line (column or row); returns the profile's RMS.
// Side 0 both sides of the pupil, 1 positions up to the centre, 2 positions beyond it.
double BackgroundLineProfile(const TDoubleImage& img, const TIFPupilInfo& pupil, bool columns,
                             TDoubleVector& profile, int& used, int side);
// Correlation of the profiles measured on the two sides of the pupil.
double SideCorrelation(const TDoubleImage& img, const TIFPupilInfo& pupil, bool columns);

}  // namespace vexo
