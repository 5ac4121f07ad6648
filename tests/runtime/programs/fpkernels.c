/* Double and float kernels: n-body steps, a matrix product, square roots, fused
 * multiply-add, rounding and conversions to and from integers, including NaN and
 * out-of-range inputs. Results are printed as bit patterns. */
#include "guest_io.h"

/* The union gives the exact bit pattern, so any difference in rounding shows up in the printed
   results. */
static uint64_t bits64(double x) {
    union { double d; uint64_t u; } v = {x};
    return v.u;
}

static uint32_t bits32(float x) {
    union { float f; uint32_t u; } v = {x};
    return v.u;
}

/* frintn rounds to nearest with ties to even. For example, 2.5 gives 2.0, where __builtin_round
   gives 3.0. */
static double round_even(double x) {
    double r;
    __asm__("frintn %d0, %d1" : "=w"(r) : "w"(x));
    return r;
}

/* 0.49999999999999994 lies just below 0.5, so round must give 0.0. 4294967296.5 exceeds the uint32
   range, and -2147483649.0 lies below the int32 range. */
static volatile double conversion_inputs[] = {0.0, -0.0, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, 1e20, -1e20,
                                              4294967296.5, -2147483649.0, __builtin_inf(), -__builtin_inf(),
                                              __builtin_nan("")};

struct body { double x, y, z, vx, vy, vz, mass; };

static double nbody(int steps) {
    struct body bodies[4] = {
        {0, 0, 0, 0, 0, 0, 39.47841760435743},
        {4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.037},
        {8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.011},
        {12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017},
    };
    const double dt = 0.01;
    for (int s = 0; s < steps; ++s) {
        for (int i = 0; i < 4; ++i) {
            for (int j = i + 1; j < 4; ++j) {
                double dx = bodies[i].x - bodies[j].x, dy = bodies[i].y - bodies[j].y, dz = bodies[i].z - bodies[j].z;
                double d2 = dx * dx + dy * dy + dz * dz;
                /* mag is dt / d^3. Each pair is visited once, and both bodies receive equal and
                   opposite velocity changes. */
                double mag = dt / (d2 * __builtin_sqrt(d2));
                bodies[i].vx -= dx * bodies[j].mass * mag;
                bodies[i].vy -= dy * bodies[j].mass * mag;
                bodies[i].vz -= dz * bodies[j].mass * mag;
                bodies[j].vx += dx * bodies[i].mass * mag;
                bodies[j].vy += dy * bodies[i].mass * mag;
                bodies[j].vz += dz * bodies[i].mass * mag;
            }
        }
        /* Positions move only after all pairs have updated velocities in this step. */
        for (int i = 0; i < 4; ++i) {
            bodies[i].x += dt * bodies[i].vx;
            bodies[i].y += dt * bodies[i].vy;
            bodies[i].z += dt * bodies[i].vz;
        }
    }
    /* Only kinetic energy is summed. Its bits depend on every step's rounding. */
    double energy = 0;
    for (int i = 0; i < 4; ++i) {
        energy += 0.5 * bodies[i].mass * (bodies[i].vx * bodies[i].vx + bodies[i].vy * bodies[i].vy + bodies[i].vz * bodies[i].vz);
    }
    return energy;
}

static float a[16][16], b[16][16], c[16][16];

static uint64_t matrix_product(void) {
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            a[i][j] = (float)(i * 3 - j) / 7.0f;
            b[i][j] = (float)(j * 5 + i) / 11.0f;
        }
    }
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) c[i][j] = 0.0f;
        for (int k = 0; k < 16; ++k) {
            /* k runs outside j, so each c[i][j] accumulates its 16 products in k order, and that
               order fixes the float rounding. */
            for (int j = 0; j < 16; ++j) c[i][j] += a[i][k] * b[k][j];
        }
    }
    uint64_t h = 0;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) h = h * 31 + bits32(c[i][j]);
    }
    return h;
}

void guest_main(void) {
    PRINT_RESULT("nbody", bits64(nbody(200)));
    PRINT_RESULT("matrix", matrix_product());

    uint64_t roots = 0, fused = 0;
    for (int i = 1; i < 64; ++i) {
        double x = (double)i * 1.37;
        roots = roots * 7 + bits64(__builtin_sqrt(x)) + bits32(__builtin_sqrtf((float)x));
        /* fma(x, 1/3, -x/3) rounds once. The result is the small residual between x times the
           rounded third and the rounded x/3, which a separate multiply and subtract would round
           differently. */
        fused = fused * 5 + bits64(__builtin_fma(x, 1.0 / 3.0, -x / 3.0)) + bits32(__builtin_fmaf((float)x, 0.1f, 1.0f));
    }
    PRINT_RESULT("roots", roots);
    PRINT_RESULT("fused", fused);

    uint64_t rounded = 0, converted = 0;
    for (size_t i = 0; i < sizeof conversion_inputs / sizeof conversion_inputs[0]; ++i) {
        double x = conversion_inputs[i];
        rounded = rounded * 3 + bits64(__builtin_floor(x)) + bits64(__builtin_ceil(x)) * 5 + bits64(__builtin_trunc(x)) * 7 +
                  bits64(__builtin_round(x)) * 11 + bits64(round_even(x)) * 13 + bits32(__builtin_roundf((float)x));
        int32_t s32;
        uint32_t u32;
        int64_t s64;
        uint64_t u64;
        /* The instructions are used instead of C casts, because casting NaN or out-of-range values
           is undefined in C, while fcvtzs and fcvtzu saturate and turn NaN into 0. For example,
           1e20 gives INT32_MAX for s32, and -1.5 gives -1 for s32 and 0 for u32. */
        __asm__("fcvtzs %w0, %d1" : "=r"(s32) : "w"(x));
        __asm__("fcvtzu %w0, %d1" : "=r"(u32) : "w"(x));
        __asm__("fcvtzs %x0, %d1" : "=r"(s64) : "w"(x));
        __asm__("fcvtzu %x0, %d1" : "=r"(u64) : "w"(x));
        converted = converted * 17 + (uint32_t)s32 + (uint64_t)u32 * 3 + (uint64_t)s64 * 5 + u64 * 7;
        /* u64 >> 1 always fits in int64_t, so that conversion is defined. (float) of a large u32
           rounds, for example 4294967295 becomes 4294967296.0f. */
        converted += bits64((double)(int64_t)(u64 >> 1)) + bits32((float)(uint32_t)u32) + bits64((double)s32);
    }
    PRINT_RESULT("rounded", rounded);
    PRINT_RESULT("converted", converted);
}
