// VexoIF: evaluation of optics from interferograms.
#include "VexoIFMain.h"

int main(int argc, char** argv) { return vexo::RunVexoIF(argc, argv); }
