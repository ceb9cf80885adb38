"""`python -m nimbrel_cli`: the `nimbrel` command."""

import sys

from .main import main

sys.exit(main())
