file(REMOVE_RECURSE
  "libravo_core.a"
)
