// The flow kernels in Metal Shading Language, compiled with fast math off. flow_gpu_kernels.cpp
// holds the same arithmetic in C++.

#include "detail/gpu/flow_gpu.h"

namespace quorbelix::flow_gpu {

// CreatePlatformDevice compiles this text and looks up each kernel by KernelName, so a renamed
// function must be renamed there too. FlowParams has to keep the order and types of Params: 14
// scalars and 16 weights of 4 bytes make the 120 bytes Run passes at index 4. A change to the
// arithmetic, even to its order, must be repeated in flow_gpu_kernels.cpp and, for the end of
// update_matrices, in WriteFarnebackMatrices. Kernels return early for indices beyond the level,
// and neighbour indices are clamped or tested first, so reads stay inside slots sized for the
// level.
const std::string_view kFlowMetalProgram = R"METAL(#include <metal_stdlib>
using namespace metal;

struct FlowParams {
  int width; int height; int source_width; int source_height;
  int channels; int radius; int axis; int reserved;
  float scale_x; float scale_y; float ig11; float ig03; float ig33; float ig55;
  float weights[16];
};

static inline int clamp_index(int v, int size) { return clamp(v, 0, size - 1); }

kernel void poly_vertical(device const float* a [[buffer(0)]], device float* out [[buffer(3)]],
                          constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width;
  float p0 = a[i] * p.weights[0], p1 = 0.0f, p2 = 0.0f;
  for (int t = 1; t <= 7; ++t) {
    float g = p.weights[t], xg = float(t) * g, xxg = float(t * t) * g;
    float above = a[clamp_index(y - t, p.height) * p.width + x];
    float below = a[clamp_index(y + t, p.height) * p.width + x];
    float sum = above + below;
    p0 += sum * g; p1 += (below - above) * xg; p2 += sum * xxg;
  }
  out[3 * i] = p0; out[3 * i + 1] = p1; out[3 * i + 2] = p2;
}

kernel void poly_horizontal(device const float* a [[buffer(0)]], device float* out [[buffer(3)]],
                            constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width;
  device const float* row = a + y * p.width * 3;
  float g0 = p.weights[0];
  float b1 = row[3 * x] * g0, b2 = 0.0f, b3 = row[3 * x + 1] * g0, b4 = 0.0f, b5 = row[3 * x + 2] * g0, b6 = 0.0f;
  for (int t = 1; t <= 7; ++t) {
    float g = p.weights[t], xg = float(t) * g, xxg = float(t * t) * g;
    device const float* l = row + 3 * clamp_index(x - t, p.width);
    device const float* r = row + 3 * clamp_index(x + t, p.width);
    float sum0 = r[0] + l[0];
    b1 += sum0 * g; b4 += sum0 * xxg; b2 += (r[0] - l[0]) * xg;
    b3 += (r[1] + l[1]) * g; b6 += (r[1] - l[1]) * xg; b5 += (r[2] + l[2]) * g;
  }
  device float* o = out + 5 * i;
  o[0] = b3 * p.ig11; o[1] = b2 * p.ig11;
  o[2] = b1 * p.ig03 + b5 * p.ig33; o[3] = b1 * p.ig03 + b4 * p.ig33; o[4] = b6 * p.ig55;
}

static inline float border_weight(int t, int n) {
  int d = min(t, n - 1 - t);
  return d < 2 ? 0.14f : (d < 5 ? 0.4472f : 1.0f);
}

kernel void update_matrices(device const float* a [[buffer(0)]], device const float* b [[buffer(1)]],
                            device const float* c [[buffer(2)]], device float* out [[buffer(3)]],
                            constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width;
  device const float* r0 = a + 5 * i;
  float dx = c[2 * i], dy = c[2 * i + 1];
  float fx = float(x) + dx, fy = float(y) + dy;
  float X = floor(fx), Y = floor(fy);
  fx -= X; fy -= Y;
  float r2 = 0.0f, r3 = 0.0f, r4 = r0[2], r5 = r0[3], r6 = r0[4] * 0.5f;
  if (X >= 0.0f && X < float(p.width - 1) && Y >= 0.0f && Y < float(p.height - 1)) {
    float a00 = (1.0f - fx) * (1.0f - fy), a01 = fx * (1.0f - fy), a10 = (1.0f - fx) * fy, a11 = fx * fy;
    device const float* q00 = b + 5 * (int(Y) * p.width + int(X));
    device const float* q10 = q00 + 5 * p.width;
    float q[5];
    for (int ch = 0; ch < 5; ++ch) q[ch] = a00 * q00[ch] + a01 * q00[5 + ch] + a10 * q10[ch] + a11 * q10[5 + ch];
    r2 = q[0]; r3 = q[1];
    r4 = (r0[2] + q[2]) * 0.5f; r5 = (r0[3] + q[3]) * 0.5f; r6 = (r0[4] + q[4]) * 0.25f;
  }
  r2 = (r0[0] - r2) * 0.5f; r3 = (r0[1] - r3) * 0.5f;
  r2 += r4 * dy + r6 * dx; r3 += r6 * dy + r5 * dx;
  float s = border_weight(x, p.width) * border_weight(y, p.height);
  r2 *= s; r3 *= s; r4 *= s; r5 *= s; r6 *= s;
  device float* o = out + 5 * i;
  o[0] = r4 * r4 + r6 * r6; o[1] = (r4 + r5) * r6; o[2] = r5 * r5 + r6 * r6;
  o[3] = r4 * r2 + r6 * r3; o[4] = r6 * r2 + r5 * r3;
}

kernel void gaussian_axis(device const float* a [[buffer(0)]], device float* out [[buffer(3)]],
                          constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width;
  float v[5];
  for (int ch = 0; ch < 5; ++ch) v[ch] = a[5 * i + ch] * p.weights[0];
  for (int t = 1; t <= p.radius; ++t) {
    int before = p.axis != 0 ? clamp_index(y - t, p.height) * p.width + x : y * p.width + clamp_index(x - t, p.width);
    int after = p.axis != 0 ? clamp_index(y + t, p.height) * p.width + x : y * p.width + clamp_index(x + t, p.width);
    for (int ch = 0; ch < 5; ++ch) v[ch] += (a[5 * before + ch] + a[5 * after + ch]) * p.weights[t];
  }
  for (int ch = 0; ch < 5; ++ch) out[5 * i + ch] = v[ch];
}

kernel void update_flow(device const float* a [[buffer(0)]], device float* out [[buffer(3)]],
                        constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  device const float* m = a + 5 * i;
  float inv = 1.0f / (m[0] * m[2] - m[1] * m[1] + 0.001f);
  out[2 * i] = (m[0] * m[4] - m[1] * m[3]) * inv;
  out[2 * i + 1] = (m[2] * m[3] - m[1] * m[4]) * inv;
}

kernel void resize_flow(device const float* a [[buffer(0)]], device float* out [[buffer(3)]],
                        constant FlowParams& p [[buffer(4)]], uint i [[thread_position_in_grid]]) {
  if (i >= uint(p.width * p.height)) return;
  int x = int(i) % p.width, y = int(i) / p.width;
  float fx = (float(x) + 0.5f) * (float(p.source_width) / float(p.width)) - 0.5f;
  float fy = (float(y) + 0.5f) * (float(p.source_height) / float(p.height)) - 0.5f;
  float X = floor(fx), Y = floor(fy);
  fx -= X; fy -= Y;
  int x0 = clamp_index(int(X), p.source_width), x1 = clamp_index(int(X) + 1, p.source_width);
  int y0 = clamp_index(int(Y), p.source_height), y1 = clamp_index(int(Y) + 1, p.source_height);
  float scale[2] = {p.scale_x, p.scale_y};
  for (int ch = 0; ch < 2; ++ch) {
    float top = a[2 * (y0 * p.source_width + x0) + ch] * (1.0f - fx) + a[2 * (y0 * p.source_width + x1) + ch] * fx;
    float bottom = a[2 * (y1 * p.source_width + x0) + ch] * (1.0f - fx) + a[2 * (y1 * p.source_width + x1) + ch] * fx;
    out[2 * i + ch] = (top * (1.0f - fy) + bottom * fy) * scale[ch];
  }
}
)METAL";

}  // namespace quorbelix::flow_gpu
