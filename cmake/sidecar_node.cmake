# The code sandbox runs on the Node.js that ships beside the program as `node`.
# A build places one there, a link to a Node.js 20 or later (the sandbox's
# permission flags need it) found now: ZARVO_NODE if set, then `node` and
# `nodejs` on the PATH, then the one scripts/install-deps.sh keeps where the
# system's is too old.
set(ZARVO_NODE_MIN_MAJOR 20)
set(ZARVO_NODE "" CACHE FILEPATH "Node.js (${ZARVO_NODE_MIN_MAJOR} or later) to place beside the program")

function(zarvo_node_major program out_var)
  execute_process(COMMAND ${program} -p "process.versions.node.split('.')[0]"
                  OUTPUT_VARIABLE major OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status
                  TIMEOUT 20)
  if(status EQUAL 0 AND major MATCHES "^[0-9]+$")
    set(${out_var} ${major} PARENT_SCOPE)
  else()
    set(${out_var} 0 PARENT_SCOPE)
  endif()
endfunction()

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(zarvo_node_cache "$ENV{XDG_CACHE_HOME}/zarvo-node")
else()
  set(zarvo_node_cache "$ENV{HOME}/.cache/zarvo-node")
endif()
set(zarvo_node_candidates)
if(ZARVO_NODE)
  list(APPEND zarvo_node_candidates ${ZARVO_NODE})
endif()
foreach(name node nodejs)
  find_program(zarvo_found_${name} ${name} NO_CACHE)
  if(zarvo_found_${name})
    list(APPEND zarvo_node_candidates ${zarvo_found_${name}})
  endif()
endforeach()
file(GLOB zarvo_cached_nodes "${zarvo_node_cache}/*/bin/node")
list(SORT zarvo_cached_nodes COMPARE NATURAL ORDER DESCENDING)
list(APPEND zarvo_node_candidates ${zarvo_cached_nodes})

set(ZARVO_SIDECAR_NODE "")
foreach(candidate IN LISTS zarvo_node_candidates)
  zarvo_node_major(${candidate} major)
  if(major GREATER_EQUAL ZARVO_NODE_MIN_MAJOR)
    # The link names the real file, so it keeps working if a PATH entry moves.
    file(REAL_PATH ${candidate} ZARVO_SIDECAR_NODE)
    message(STATUS "Sidecar Node.js: ${ZARVO_SIDECAR_NODE} (${major})")
    break()
  endif()
  message(STATUS "Sidecar Node.js: ${candidate} is Node.js ${major}, older than ${ZARVO_NODE_MIN_MAJOR}")
endforeach()
if(NOT ZARVO_SIDECAR_NODE)
  message(WARNING "No Node.js ${ZARVO_NODE_MIN_MAJOR} or later found: the code sandbox of this build will not run. "
                  "Run scripts/install-deps.sh (it installs one) or set ZARVO_NODE, then configure again.")
endif()

# Places the sidecar Node.js beside `target`'s executable, where the program
# looks for it first.
function(zarvo_place_sidecar_node target)
  if(ZARVO_SIDECAR_NODE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${ZARVO_SIDECAR_NODE} $<TARGET_FILE_DIR:${target}>/node
      VERBATIM)
  endif()
endfunction()
