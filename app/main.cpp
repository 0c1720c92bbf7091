// VexoIF program entry (the full desktop program grows here).
#include <cstdio>

int main(int, char**) {
    std::printf("VexoIF %s\n", VEXO_VERSION_TEXT);
    return 0;
}
