# Empty dependencies file for ravo_core.
# This may be replaced when dependencies are built.
