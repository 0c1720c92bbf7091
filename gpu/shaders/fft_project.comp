#version 460
// The element-wise steps of the iterated projection: multiply the spectrum by
// the window (mode 0), or re-impose the known values inside the mask (mode 1).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require

#ifdef VG_FP32
#define cplx vec2
#else
#define cplx dvec2
#endif

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(buffer_reference, scalar) buffer CplxArray { cplx v[]; };

layout(push_constant, scalar) uniform Params {
  CplxArray z;
  CplxArray q;
  CplxArray p;
  int n;
  int mode;
  int real_field;
  int pad;
} pc;

void main() {
  uint n = uint(pc.n);
  uint step = gl_NumWorkGroups.x * 256u;
  for (uint i = gl_GlobalInvocationID.x; i < n; i += step) {
    cplx qi = pc.q.v[i];
    if (pc.mode == 0) {
      pc.z.v[i] = pc.z.v[i] * qi.x;
    } else if (!(qi.y == 0.0)) {
      // Written as a negated equality so that a NaN flag counts as set.
      pc.z.v[i] = pc.p.v[i];
    } else if (pc.real_field != 0) {
      pc.z.v[i].y = 0.0;
    }
  }
}
