// The GPU validation kernels, carried as PTX text and JIT-compiled by the
// driver at run time, so no CUDA toolkit and no prebuilt GPU image is needed
// on the node and any architecture the driver supports runs them.
//
//   crvn_fill   writes word i the pattern (mode 0) or
//               lo(g) ^ (hi(g) * 0x9E3779B9) ^ pattern (mode != 0), g = base + i
//   crvn_check  counts the words that differ from the same formula into a
//               64-bit counter (a reduction, only for bad words)
//   crvn_burn   eight chains of fused multiply-adds per thread, four rounds per
//               iteration, converging to a finite value; the sum is stored so
//               no chain is dead code
//
// The sums around the chains use add.rn/mul.rn: explicit rounding forbids the
// JIT from contracting them into fma, so a host reference computes the same
// bits.
#pragma once

namespace corvane::gpu {

inline constexpr char kValidationPtx[] = R"PTX(//
// Corvane worker GPU validation kernels.
//
.version 7.0
.target sm_52
.address_size 64

.visible .entry crvn_fill(
	.param .u64 crvn_fill_buf,
	.param .u64 crvn_fill_n,
	.param .u64 crvn_fill_base,
	.param .u32 crvn_fill_pattern,
	.param .u32 crvn_fill_mode
)
{
	.reg .pred %p<3>;
	.reg .b32 %r<12>;
	.reg .b64 %rd<11>;

	ld.param.u64 %rd1, [crvn_fill_buf];
	ld.param.u64 %rd2, [crvn_fill_n];
	ld.param.u64 %rd3, [crvn_fill_base];
	ld.param.u32 %r1, [crvn_fill_pattern];
	ld.param.u32 %r2, [crvn_fill_mode];
	cvta.to.global.u64 %rd1, %rd1;
	mov.u32 %r3, %ctaid.x;
	mov.u32 %r4, %ntid.x;
	mov.u32 %r5, %tid.x;
	mul.wide.u32 %rd4, %r3, %r4;
	cvt.u64.u32 %rd5, %r5;
	add.u64 %rd4, %rd4, %rd5;
	mov.u32 %r6, %nctaid.x;
	mul.wide.u32 %rd6, %r6, %r4;
	setp.eq.u32 %p2, %r2, 0;
CRVN_FILL_LOOP:
	setp.ge.u64 %p1, %rd4, %rd2;
	@%p1 bra CRVN_FILL_DONE;
	add.u64 %rd7, %rd4, %rd3;
	cvt.u32.u64 %r7, %rd7;
	shr.u64 %rd8, %rd7, 32;
	cvt.u32.u64 %r8, %rd8;
	mul.lo.u32 %r9, %r8, 0x9E3779B9;
	xor.b32 %r10, %r7, %r9;
	xor.b32 %r10, %r10, %r1;
	selp.b32 %r11, %r1, %r10, %p2;
	shl.b64 %rd9, %rd4, 2;
	add.u64 %rd10, %rd1, %rd9;
	st.global.u32 [%rd10], %r11;
	add.u64 %rd4, %rd4, %rd6;
	bra CRVN_FILL_LOOP;
CRVN_FILL_DONE:
	ret;
}

.visible .entry crvn_check(
	.param .u64 crvn_check_buf,
	.param .u64 crvn_check_n,
	.param .u64 crvn_check_base,
	.param .u32 crvn_check_pattern,
	.param .u32 crvn_check_mode,
	.param .u64 crvn_check_errors
)
{
	.reg .pred %p<4>;
	.reg .b32 %r<13>;
	.reg .b64 %rd<13>;

	ld.param.u64 %rd1, [crvn_check_buf];
	ld.param.u64 %rd2, [crvn_check_n];
	ld.param.u64 %rd3, [crvn_check_base];
	ld.param.u32 %r1, [crvn_check_pattern];
	ld.param.u32 %r2, [crvn_check_mode];
	ld.param.u64 %rd11, [crvn_check_errors];
	cvta.to.global.u64 %rd1, %rd1;
	cvta.to.global.u64 %rd11, %rd11;
	mov.u64 %rd12, 1;
	mov.u32 %r3, %ctaid.x;
	mov.u32 %r4, %ntid.x;
	mov.u32 %r5, %tid.x;
	mul.wide.u32 %rd4, %r3, %r4;
	cvt.u64.u32 %rd5, %r5;
	add.u64 %rd4, %rd4, %rd5;
	mov.u32 %r6, %nctaid.x;
	mul.wide.u32 %rd6, %r6, %r4;
	setp.eq.u32 %p2, %r2, 0;
CRVN_CHECK_LOOP:
	setp.ge.u64 %p1, %rd4, %rd2;
	@%p1 bra CRVN_CHECK_DONE;
	add.u64 %rd7, %rd4, %rd3;
	cvt.u32.u64 %r7, %rd7;
	shr.u64 %rd8, %rd7, 32;
	cvt.u32.u64 %r8, %rd8;
	mul.lo.u32 %r9, %r8, 0x9E3779B9;
	xor.b32 %r10, %r7, %r9;
	xor.b32 %r10, %r10, %r1;
	selp.b32 %r11, %r1, %r10, %p2;
	shl.b64 %rd9, %rd4, 2;
	add.u64 %rd10, %rd1, %rd9;
	ld.global.u32 %r12, [%rd10];
	setp.ne.u32 %p3, %r12, %r11;
	@%p3 red.global.add.u64 [%rd11], %rd12;
	add.u64 %rd4, %rd4, %rd6;
	bra CRVN_CHECK_LOOP;
CRVN_CHECK_DONE:
	ret;
}

.visible .entry crvn_burn(
	.param .u64 crvn_burn_out,
	.param .u32 crvn_burn_iters
)
{
	.reg .pred %p<2>;
	.reg .b32 %r<6>;
	.reg .f32 %f<12>;
	.reg .b64 %rd<4>;

	ld.param.u64 %rd1, [crvn_burn_out];
	ld.param.u32 %r1, [crvn_burn_iters];
	cvta.to.global.u64 %rd1, %rd1;
	mov.u32 %r2, %ctaid.x;
	mov.u32 %r3, %ntid.x;
	mov.u32 %r4, %tid.x;
	mad.lo.u32 %r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 %f9, %r5;
	mul.rn.f32 %f9, %f9, 0f33800000;
	add.rn.f32 %f1, %f9, 0f3F000000;
	add.rn.f32 %f2, %f9, 0f3F100000;
	add.rn.f32 %f3, %f9, 0f3F200000;
	add.rn.f32 %f4, %f9, 0f3F300000;
	add.rn.f32 %f5, %f9, 0f3F400000;
	add.rn.f32 %f6, %f9, 0f3F500000;
	add.rn.f32 %f7, %f9, 0f3F600000;
	add.rn.f32 %f8, %f9, 0f3F700000;
	mov.f32 %f10, 0f3F7FFFFE;
	mov.f32 %f11, 0f33D6BF95;
	setp.eq.u32 %p1, %r1, 0;
	@%p1 bra BURN_DONE;
BURN_LOOP:
)PTX"
#define CRVN_FMA_ROUND                     \
    "\tfma.rn.f32 %f1, %f1, %f10, %f11;\n" \
    "\tfma.rn.f32 %f2, %f2, %f10, %f11;\n" \
    "\tfma.rn.f32 %f3, %f3, %f10, %f11;\n" \
    "\tfma.rn.f32 %f4, %f4, %f10, %f11;\n" \
    "\tfma.rn.f32 %f5, %f5, %f10, %f11;\n" \
    "\tfma.rn.f32 %f6, %f6, %f10, %f11;\n" \
    "\tfma.rn.f32 %f7, %f7, %f10, %f11;\n" \
    "\tfma.rn.f32 %f8, %f8, %f10, %f11;\n"
    CRVN_FMA_ROUND CRVN_FMA_ROUND CRVN_FMA_ROUND CRVN_FMA_ROUND
#undef CRVN_FMA_ROUND
                                         R"PTX(	sub.u32 %r1, %r1, 1;
	setp.ne.u32 %p1, %r1, 0;
	@%p1 bra BURN_LOOP;
BURN_DONE:
	add.rn.f32 %f1, %f1, %f2;
	add.rn.f32 %f3, %f3, %f4;
	add.rn.f32 %f5, %f5, %f6;
	add.rn.f32 %f7, %f7, %f8;
	add.rn.f32 %f1, %f1, %f3;
	add.rn.f32 %f5, %f5, %f7;
	add.rn.f32 %f1, %f1, %f5;
	mul.wide.u32 %rd2, %r5, 4;
	add.u64 %rd3, %rd1, %rd2;
	st.global.f32 [%rd3], %f1;
	ret;
}
)PTX";

}  // namespace corvane::gpu
