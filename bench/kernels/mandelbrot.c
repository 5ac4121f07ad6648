/* The Mandelbrot set in doubles: escape counts over a grid. */
#include "guest_io.h"

static volatile int grid = 800;

void guest_main(void) {
    const int size = grid;
    uint64_t total = 0;
    for (int y = 0; y < size; ++y) {
        /* Rows span imaginary parts -1.25 to 1.25 and columns real parts -2.0 to 0.5, in steps of
           2.5/size; 800 gives 0.003125. */
        const double ci = -1.25 + 2.5 * y / size;
        for (int x = 0; x < size; ++x) {
            const double cr = -2.0 + 2.5 * x / size;
            double zr = 0, zi = 0;
            int n = 0;
            /* Stops once |z|^2 exceeds 4 or after 200 steps, so each point inside the set adds
               200. */
            while (n < 200 && zr * zr + zi * zi <= 4.0) {
                const double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                ++n;
            }
            total += (uint64_t)n;
        }
    }
    PRINT_RESULT("mandelbrot", total);
}
