"""Number text, rounding and a per-item product in plain Python."""


def float_reprs(values):
    return list(map(repr, values))


def mul(x, y):
    return x * y


def products(pairs):
    xs, ys = pairs
    return list(map(mul, xs, ys))


def rounded(pairs):
    xs, ndigits = pairs
    return list(map(round, xs, ndigits))


def money_texts(values):
    return [format(x, ",.2f") for x in values]
