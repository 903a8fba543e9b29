// The ML-DSA polynomial kernels (256 int32 coefficients in natural order): the portable ones
// (mldsa_portable.cpp) and, where built, their AVX2 and AVX-512 twins with identical results
// (mldsa_avx2.cpp). mldsa.cpp picks one at run time; the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypt/pq/dispatch.h"

namespace ferroglyph::pq::detail {

// NTT with Montgomery-form zetas (exact output, no final reduction).
void DsaNttPortable(int32_t* a);
// Inverse NTT times R (undoes the R^-1 of pointwise products); inputs below q in magnitude.
void DsaInvNttPortable(int32_t* a);
// r = a * b * R^-1, and r += a * b * R^-1.
void DsaPointwisePortable(int32_t* r, const int32_t* a, const int32_t* b);
void DsaPointwiseAccPortable(int32_t* r, const int32_t* a, const int32_t* b);
// r = InvNtt(a * b * R^-1): the product followed by the inverse transform.
void DsaMulInvNttPortable(int32_t* r, const int32_t* a, const int32_t* b);
// r = InvNtt(reduce32(sum over j < 5 of a[j] * b[j] * R^-1)), a and b five polynomials each.
void DsaRowInvNttPortable(int32_t* r, const int32_t* a, const int32_t* b);

// The per-coefficient loops of a signing attempt and of the challenge sampler
// (mldsa_loops.inc, where each is described).
void DsaHighBitsPortable(int32_t* w, int32_t* w1);
uint32_t DsaMaskPlusPortable(int32_t* z, const int32_t* y, const int32_t* cs1);
uint32_t DsaHintsPortable(int32_t* h, const int32_t* w, const int32_t* cs2, const int32_t* ct0,
                          uint32_t* reject);
void DsaUseHintPortable(int32_t* w1, const int32_t* w, const int32_t* h);
void DsaBallStepPortable(int8_t* c, int32_t i, int32_t j, int32_t sign);
// RejNTTPoly's parsing: appends to f (holding count coefficients) the 23-bit candidates of
// buf[0, len) that are below q, until f holds 256; returns the new count. len is a multiple of 3.
int DsaRejUniformPortable(int32_t* f, int count, const uint8_t* buf, size_t len);
// RejBoundedPoly's parsing: appends to f the half-bytes of buf[0, len) below 9 as 4 - b (low
// half first), until f holds 256; returns the new count.
int DsaRejEtaPortable(int32_t* f, int count, const uint8_t* buf, size_t len);
// BitUnpack(in, gamma1 - 1, gamma1) of 640 bytes: f = 2^19 - (each 20-bit value).
void DsaUnpackGamma1Portable(int32_t* f, const uint8_t* in);

#ifdef FG_PQ_KECCAK_AVX2
void DsaHighBitsAvx2(int32_t* w, int32_t* w1);
uint32_t DsaMaskPlusAvx2(int32_t* z, const int32_t* y, const int32_t* cs1);
uint32_t DsaHintsAvx2(int32_t* h, const int32_t* w, const int32_t* cs2, const int32_t* ct0,
                      uint32_t* reject);
void DsaUseHintAvx2(int32_t* w1, const int32_t* w, const int32_t* h);
void DsaBallStepAvx2(int8_t* c, int32_t i, int32_t j, int32_t sign);
int DsaRejUniformAvx2(int32_t* f, int count, const uint8_t* buf, size_t len);
void DsaUnpackGamma1Avx2(int32_t* f, const uint8_t* in);
int DsaRejEtaAvx2(int32_t* f, int count, const uint8_t* buf, size_t len);
void DsaNttAvx2(int32_t* a);
void DsaInvNttAvx2(int32_t* a);
void DsaPointwiseAvx2(int32_t* r, const int32_t* a, const int32_t* b);
void DsaPointwiseAccAvx2(int32_t* r, const int32_t* a, const int32_t* b);
void DsaMulInvNttAvx2(int32_t* r, const int32_t* a, const int32_t* b);
void DsaRowInvNttAvx2(int32_t* r, const int32_t* a, const int32_t* b);
void DsaHighBitsAvx512(int32_t* w, int32_t* w1);
uint32_t DsaMaskPlusAvx512(int32_t* z, const int32_t* y, const int32_t* cs1);
uint32_t DsaHintsAvx512(int32_t* h, const int32_t* w, const int32_t* cs2, const int32_t* ct0,
                        uint32_t* reject);
void DsaUseHintAvx512(int32_t* w1, const int32_t* w, const int32_t* h);
void DsaBallStepAvx512(int8_t* c, int32_t i, int32_t j, int32_t sign);
void DsaNttAvx512(int32_t* a);
void DsaInvNttAvx512(int32_t* a);
void DsaPointwiseAvx512(int32_t* r, const int32_t* a, const int32_t* b);
void DsaPointwiseAccAvx512(int32_t* r, const int32_t* a, const int32_t* b);
void DsaMulInvNttAvx512(int32_t* r, const int32_t* a, const int32_t* b);
void DsaRowInvNttAvx512(int32_t* r, const int32_t* a, const int32_t* b);
#endif

}  // namespace ferroglyph::pq::detail
