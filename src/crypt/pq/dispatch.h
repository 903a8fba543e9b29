// How the package picks among the builds of a kernel: the portable one, and where this compiler
// builds them, AVX2 and AVX-512 twins with identical results, chosen at run time by what the
// processor runs. A kernel `name` comes as namePortable, nameAvx2 and (for some) nameAvx512.
#pragma once

// GCC on x86-64 builds second versions of the hot loops for AVX2 (and AVX-512), chosen at run
// time.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define FG_PQ_KECCAK_AVX2 1
#endif

namespace ferroglyph::pq::detail {

// Whether the AVX2 paths of this package are built and the processor runs them; and the
// AVX-512 ones (AVX-512F and VL); and BMI1 with BMI2.
bool HaveAvx2();
bool HaveAvx512();
bool HaveBmi2();

}  // namespace ferroglyph::pq::detail

// FG_PQ_DISPATCH(name, args...) calls the AVX2 build of a kernel where it runs, else the
// portable one; FG_PQ_DISPATCH512 first tries the AVX-512 build.
// FG_PQ_PICK(name) is the address of the build FG_PQ_DISPATCH would call, for a kernel
// handed on as a function pointer.
#ifdef FG_PQ_KECCAK_AVX2
#define FG_PQ_DISPATCH(name, ...) \
  (HaveAvx2() ? name##Avx2(__VA_ARGS__) : name##Portable(__VA_ARGS__))
#define FG_PQ_PICK(name) (HaveAvx2() ? &name##Avx2 : &name##Portable)
#define FG_PQ_DISPATCH512(name, ...) \
  (HaveAvx512() ? name##Avx512(__VA_ARGS__) : FG_PQ_DISPATCH(name, __VA_ARGS__))
#else
#define FG_PQ_DISPATCH(name, ...) name##Portable(__VA_ARGS__)
#define FG_PQ_PICK(name) (&name##Portable)
#define FG_PQ_DISPATCH512(name, ...) name##Portable(__VA_ARGS__)
#endif
