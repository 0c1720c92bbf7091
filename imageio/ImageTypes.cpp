#include "ImageTypes.h"

namespace vexo {

void AllocDoubleImage(TDoubleImage& img, int width, int height, double value) {
    img.assign(width, height, value);
}

void InitDoubleImage(TDoubleImage& img, int width, int height, double value) {
    img.assign(width, height, value);
}

}  // namespace vexo
