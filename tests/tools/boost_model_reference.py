#!/usr/bin/env python3
"""A second boost model for the tests, in Python floats rounded to f32 after each
operation. For +, - and x of two f32 operands the double result rounded once more
to f32 is the correctly rounded f32 result, so no f32 type is needed.

Reads one call per line from the file its argument names (or standard input) and
prints one result line per call. Floats are written as their f32 bits in
hexadecimal (a result NaN as "nan"), flags and counts in decimal; a state is
"gauge speed state lock boosting braking".

    add_calc C T K MAX MIN                 -> R
    step_speed STATE DT BOOST BRAKE        -> STATE
    step_gauge STATE MAX RATE DT ACTIONS   -> STATE
    step_vehicle STATE BOOST BRAKE DT S0..S9 HITS... -> STATE HIT_FORCED FULL
    hit HIT                                -> FORCES
    perfect STATE S0..S9 COUNT             -> RESULT COUNT
"""
import math
import struct
import sys


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def from_bits(text):
    return struct.unpack("<f", struct.pack("<I", int(text, 16)))[0]


def bits(x):
    if math.isnan(x):
        return "nan"  # payloads are not compared
    return "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]


def add(a, b): return f32(a + b)
def sub(a, b): return f32(a - b)
def mul(a, b): return f32(a * b)


def c(text):
    """A decimal constant as the f32 nearest to it."""
    return f32(float(text))


E = from_bits("38fa0000")
R = from_bits("35000000")
T = [from_bits("42355558"), from_bits("41effffa"), from_bits("41b55553"), from_bits("41900000")]
ARWING = [270, 1800, 900, 900, 900, 450, 600, 90, 60, 30]
BLUE_MARINE = [270, 250, 100, 300, 125, 100, 300, 90, 40, 20]


def clamp(d, limit):
    x = -limit if -limit > d else d
    return limit if limit < x else x


def add_calc(cur, t, k, mx, mn):
    if cur == t:
        return 0.0
    d = mul(k, sub(t, cur))
    if abs(d) < mn or math.isnan(d) or math.isnan(mn):
        return mul(mn, 30.0)
    return mul(clamp(d, mx), 30.0)


def step_speed(st, dt, boost, brake):
    free = not st["lock"]
    st["boosting"] = boost and free
    st["braking"] = brake and free
    if st["braking"]:
        target, k, limit = -300.0, c("0.2"), 6.0
    elif st["boosting"]:
        target, k, limit = 300.0, c("0.2"), 6.0
    else:
        target, k, limit = 0.0, c("0.1"), 100.0
    v = st["speed"]
    step = 0.0
    if v != target:
        d = mul(k, sub(target, v))
        step = mul(clamp(d, limit), 30.0) if abs(d) >= c("0.001") else c("0.030000001")
    st["speed"] = add(v, mul(dt, step))


def step_gauge(g, mx, rate, dt, actions):
    if g["lock"]:
        if not g["gauge"] > 0:
            return
        x = sub(g["gauge"], mul(dt, rate))
        g["gauge"], g["state"] = x, 1
        if 0 > x or abs(x) <= E:
            g["gauge"], g["lock"] = 0.0, False
    elif actions == 0:
        if g["gauge"] > 0:
            g["lock"] = True
    else:
        a = float(min(actions, 2))
        x = add(g["gauge"], mul(dt, mul(a, rate)))
        g["gauge"], g["state"] = x, 0
        if x > mx:
            g["gauge"], g["lock"] = mx, True


def about(h, v):
    d = abs(add(h, -v))
    return d <= E or d <= mul(abs(h), R)


def hit(h):
    return h > 40.0 or about(h, 40.0) or about(h, 38.0)


def step_vehicle(p, boost_in, brake_in, dt, s, hits):
    n = dict(p)
    boosting = boost_in and not p["lock"]
    braking = brake_in and not boosting and not p["lock"]
    full = forced = False
    if boosting or braking:
        n["state"] = 0
        n["gauge"] = add(p["gauge"], mul(s[8], dt))
        if n["gauge"] > s[7]:
            n["gauge"], n["lock"], full = s[7], True, True
        if boosting:
            x = add(p["speed"], mul(dt, s[1]))
            n["speed"] = x if math.isnan(s[3]) or x < s[3] else s[3]
        else:
            x = sub(p["speed"], mul(dt, s[4]))
            m = -s[6]
            n["speed"] = x if math.isnan(m) or x > m else m
    else:
        n["state"] = 2 if boost_in or brake_in else 1
        g = sub(p["gauge"], mul(s[9], dt))
        n["gauge"], n["lock"] = (g, True) if g > 0 else (0.0, False)
        full = n["lock"]
        if p["speed"] > 0:
            x = sub(p["speed"], mul(dt, s[2]))
            n["speed"] = x if x > 0 else 0.0
        elif p["speed"] < 0:
            x = add(p["speed"], mul(dt, s[5]))
            n["speed"] = x if x < 0 else 0.0
    n["boosting"], n["braking"] = boosting, braking
    if boosting or braking:
        for h in hits:
            if hit(h):
                n["lock"], forced = True, True
    return n, forced, full


def perfect(g, s, count):
    arwing = s[1:] == ARWING[1:]
    blue = s[1:] == BLUE_MARINE[1:]
    if g["boosting"] and not g["lock"]:
        if s[0] != 270:
            return 2, count
        if arwing:
            r = 1 if g["gauge"] > 0 and g["speed"] >= 900.0 else 0
        elif blue:
            r = 0 if not g["gauge"] > 0 else (1 if g["gauge"] >= T[min(count, 3)] else 0)
        else:
            return 2, count
        return r, count + r
    if not g["boosting"] and g["speed"] <= 0:
        count = 0
    if s[0] != 270:
        return 2, count
    return (0 if arwing or blue else 2), count


def read_state(w):
    return {"gauge": from_bits(w[0]), "speed": from_bits(w[1]), "state": int(w[2]),
            "lock": w[3] == "1", "boosting": w[4] == "1", "braking": w[5] == "1"}


def state_text(st):
    return "%s %s %d %d %d %d" % (bits(st["gauge"]), bits(st["speed"]), st["state"],
                                  st["lock"], st["boosting"], st["braking"])


def call(w):
    op, w = w[0], w[1:]
    if op == "add_calc":
        return bits(add_calc(*[from_bits(x) for x in w]))
    if op == "step_speed":
        st = read_state(w)
        step_speed(st, from_bits(w[6]), w[7] == "1", w[8] == "1")
        return state_text(st)
    if op == "step_gauge":
        st = read_state(w)
        step_gauge(st, from_bits(w[6]), from_bits(w[7]), from_bits(w[8]), int(w[9]))
        return state_text(st)
    if op == "step_vehicle":
        st = read_state(w)
        s = [from_bits(x) for x in w[9:19]]
        hits = [from_bits(x) for x in w[19:]]
        n, forced, full = step_vehicle(st, w[6] == "1", w[7] == "1", from_bits(w[8]), s, hits)
        return "%s %d %d" % (state_text(n), forced, full)
    if op == "hit":
        return "%d" % hit(from_bits(w[0]))
    if op == "perfect":
        r, count = perfect(read_state(w), [from_bits(x) for x in w[6:16]], int(w[16]))
        return "%d %d" % (r, count)
    raise SystemExit("unknown call " + op)


source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
for line in source:
    if line.strip():
        print(call(line.split()))
