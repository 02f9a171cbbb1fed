#pragma once
// The processor features the vectorised pixel paths choose by, asked once per process.

namespace quorbelix {

// True on an x86-64 processor with AVX2 and FMA; the vector paths are chosen only then and the
// scalar paths serve every other processor.
inline bool CpuHasAvx2AndFma() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
#else
  return false;
#endif
}

// True on an x86-64 processor with AVX-512 Foundation (which brings AVX2 and FMA with it).
inline bool CpuHasAvx512() {
#if defined(__x86_64__)
  static const bool available = __builtin_cpu_supports("avx512f") && CpuHasAvx2AndFma();
  return available;
#else
  return false;
#endif
}

// AVX-512 Foundation with its vector-length extension (the 128- and 256-bit forms of its
// instructions, and their 32 registers).
inline bool CpuHasAvx512Vl() {
#if defined(__x86_64__)
  static const bool available = CpuHasAvx512() && __builtin_cpu_supports("avx512vl");
  return available;
#else
  return false;
#endif
}

}  // namespace quorbelix
