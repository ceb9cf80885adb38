"""Entry point of the `nimbrel` command."""

import sys


def main(argv=None) -> int:
    import nimbrel  # noqa: F401  (the extension module must import)

    print("nimbrel: command-line tool not available yet", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
