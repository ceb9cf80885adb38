"""The `nimbrel` command-line tool."""
