// C++ virtual calls: shapes of four kinds behind one base class, stepped and
// measured through their virtual functions.
extern "C" {
#include "guest_io.h"
}

// volatile keeps the round count unknown at compile time.
static volatile unsigned shape_rounds = 4000000;

class Shape {
public:
    explicit Shape(unsigned size) : size_(size) {}
    // The base returns 0 for area and perimeter; Square and Triangle keep the base grow, while
    // Rectangle and Circle replace it.
    virtual unsigned area() const { return 0; }
    virtual unsigned perimeter() const { return 0; }
    virtual void grow(unsigned by) { size_ += by; }

protected:
    unsigned size_;
};

class Square : public Shape {
public:
    using Shape::Shape;
    unsigned area() const override { return size_ * size_; }
    unsigned perimeter() const override { return 4 * size_; }
};

class Rectangle : public Shape {
public:
    Rectangle(unsigned size, unsigned width) : Shape(size), width_(width) {}
    unsigned area() const override { return size_ * width_; }
    unsigned perimeter() const override { return 2 * (size_ + width_); }
    void grow(unsigned by) override {
        size_ += by;
        // The width grows by half of by, rounded down: by = 5 adds 2.
        width_ += by >> 1;
    }

private:
    unsigned width_;
};

class Triangle : public Shape {
public:
    using Shape::Shape;
    unsigned area() const override { return size_ * size_ / 2; }
    unsigned perimeter() const override { return 3 * size_; }
};

class Circle : public Shape {
public:
    using Shape::Shape;
    unsigned area() const override { return 3 * size_ * size_; }
    unsigned perimeter() const override { return 6 * size_; }
    // Masks the size to 16 bits, keeping it within 0 to 65535 however often it grows.
    void grow(unsigned by) override { size_ = (size_ + by) & 0xffff; }
};

__attribute__((noinline)) static unsigned long measure(Shape* const* shapes, unsigned count, unsigned rounds) {
    unsigned long sum = 0;
    for (unsigned round = 0; round < rounds; ++round) {
        for (unsigned i = 0; i < count; ++i) {
            // With count 6, 7 ≡ 1 (mod 6), so the index is (i + round) % 6: each round visits
            // every shape once, starting one further along.
            Shape* shape = shapes[(i * 7 + round) % count];
            sum += shape->area() ^ shape->perimeter();
            // Grows a shape when (round + i) % 4 == 0, by round % 8.
            if (((round + i) & 3) == 0) shape->grow(round & 7);
        }
        // Rotates sum left by one bit, which relies on a 64-bit unsigned long.
        sum = (sum << 1) | (sum >> 63);
    }
    return sum;
}

extern "C" void guest_main(void) {
    Square square(3);
    Rectangle rectangle(4, 5);
    Triangle triangle(6);
    Circle circle(7);
    Square small(1);
    Rectangle wide(2, 9);
    // measure receives only Shape pointers, so the calls in it go through the virtual functions.
    Shape* shapes[] = {&square, &rectangle, &triangle, &circle, &small, &wide};
    PRINT_RESULT("shapes", measure(shapes, 6, shape_rounds));
}
