#version 460
// One Stockham auto-sort pass of radix 2..7 along one axis of a batch of lines.
// Compiled twice: in double precision, and with VG_FP32 in single precision.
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
  CplxArray src;
  CplxArray dst;
  CplxArray tw;
  int n;
  int radix;
  int ns;
  int lines;
  int line_stride;
  int elem_stride;
  int inverse;
  int pad;
} pc;

cplx cmul(cplx a, cplx b) {
  return cplx(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

cplx twiddle(uint t) {
  cplx w = pc.tw.v[t % uint(pc.n)];
  if (pc.inverse != 0) w.y = -w.y;
  return w;
}

void main() {
  // Indices are unsigned: the host keeps every element index below 2^31, and
  // the grid-stride step may then add up to 2^24 without wrapping.
  uint n = uint(pc.n);
  uint R = uint(pc.radix);
  uint ns = uint(pc.ns);
  uint m = n / R;
  uint total = uint(pc.lines) * m;
  uint es = uint(pc.elem_stride);
  uint step = gl_NumWorkGroups.x * 256u;
  uint tstep = n / (ns * R);
  cplx v[7];
  for (uint g = gl_GlobalInvocationID.x; g < total; g += step) {
    uint line = g / m;
    uint j = g - line * m;
    uint base = line * uint(pc.line_stride);
    uint jn = j % ns;
    for (uint r = 0u; r < R; ++r) {
      cplx x = pc.src.v[base + (j + r * m) * es];
      if (r > 0u) x = cmul(x, twiddle(jn * r * tstep));
      v[r] = x;
    }
    uint outBase = (j / ns) * ns * R + jn;
    for (uint k = 0u; k < R; ++k) {
      cplx acc = v[0];
      for (uint r = 1u; r < R; ++r) acc += cmul(v[r], twiddle(((r * k) % R) * m));
      pc.dst.v[base + (outBase + k * ns) * es] = acc;
    }
  }
}
