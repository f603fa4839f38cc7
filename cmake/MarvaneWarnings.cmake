# Warnings of the module, the logging library and the tools: a local that
# hides a member or another local (-Wshadow) is a warning too.
function(marvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wno-unused-parameter)
endfunction()
