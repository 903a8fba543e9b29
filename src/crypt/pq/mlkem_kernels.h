// The ML-KEM polynomial kernels (256 int16 coefficients in natural order): the portable ones
// (mlkem_portable.cpp) and, where built, their AVX2 twins with identical results
// (mlkem_avx2.cpp). mlkem.cpp picks one at run time; the tests compare the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypt/pq/dispatch.h"

namespace ferroglyph::pq::detail {

// NTT with Montgomery-form zetas, Barrett-reduced output.
void KemNttPortable(int16_t* a);
// Inverse NTT times R (undoes the R^-1 of base-case products).
void KemInvNttPortable(int16_t* a);
// r = sum over three polynomials of the base-case products a[v] * b[v] (times R^-1), reduced;
// a and b each hold three polynomials one after the other.
void KemBaseMulAccPortable(int16_t* r, const int16_t* a, const int16_t* b);
// SampleNTT's parsing: appends to f (holding count coefficients) the 12-bit candidates of
// buf[0, len) that are below q, until f holds 256; returns the new count. len is a multiple of 3.
int KemRejUniformPortable(int16_t* f, int count, const uint8_t* buf, size_t len);
// out = Compress_d(f mod q) for d = 10, 4 and 1, and the canonical representative (what
// ByteEncode_12 stores) for d = 12; f's coefficients may be anything above -2^15.
void KemCompressPortable(uint16_t* out, const int16_t* f, int d);
// ByteEncode_12 of the coefficients mod q into 384 bytes.
void KemEncode12Portable(uint8_t* out, const int16_t* f);

#ifdef FG_PQ_KECCAK_AVX2
void KemCompressAvx2(uint16_t* out, const int16_t* f, int d);
void KemEncode12Avx2(uint8_t* out, const int16_t* f);
int KemRejUniformAvx2(int16_t* f, int count, const uint8_t* buf, size_t len);
void KemNttAvx2(int16_t* a);
void KemInvNttAvx2(int16_t* a);
void KemBaseMulAccAvx2(int16_t* r, const int16_t* a, const int16_t* b);
#endif

}  // namespace ferroglyph::pq::detail
