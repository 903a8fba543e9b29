// The ML-KEM polynomial kernels (256 int16 coefficients in natural order): the portable ones
// and, where built, their AVX2 twins with identical results. mlkem.cpp picks one at run time;
// the tests compare the two.
#pragma once

#include <cstdint>

#include "crypt/pq/keccak_x4.h"

namespace ferroglyph::pq::detail {

// NTT with Montgomery-form zetas, Barrett-reduced output.
void KemNttPortable(int16_t* a);
// Inverse NTT times R (undoes the R^-1 of base-case products).
void KemInvNttPortable(int16_t* a);
// r = sum over three polynomials of the base-case products a[v] * b[v] (times R^-1), reduced;
// a and b each hold three polynomials one after the other.
void KemBaseMulAccPortable(int16_t* r, const int16_t* a, const int16_t* b);

#ifdef FG_PQ_KECCAK_AVX2
void KemNttAvx2(int16_t* a);
void KemInvNttAvx2(int16_t* a);
void KemBaseMulAccAvx2(int16_t* r, const int16_t* a, const int16_t* b);
#endif

}  // namespace ferroglyph::pq::detail
