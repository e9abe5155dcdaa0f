"""A `logger` that wraps nothing: with it first on sys.path, the timings show
the members' own cost, free of any logging decorator."""


def logging(*, prefix):
    return lambda member: member
