# The reference TextMate tokenizer (vscode-textmate over vscode-oniguruma) for
# the comparison test and the benchmark runs under Node.js; its two npm
# packages are test-only, pinned, and installed into the build folder.
# The variables are set on every include (they belong to the including
# folder); the install rule is made once.
set(ZARVO_TEXTMATE_NODE_DIR ${CMAKE_BINARY_DIR}/textmate_node)
set(ZARVO_TEXTMATE_DEFINITIONS
  ZARVO_TEXTMATE_NODE_MODULES="${ZARVO_TEXTMATE_NODE_DIR}/node_modules"
  ZARVO_TEXTMATE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/renderer/textmate_tokens.cjs"
  ZARVO_TEXTMATE_CORPUS="${CMAKE_SOURCE_DIR}/tests/renderer/textmate_corpus"
  ZARVO_TM_GRAMMARS_FILE="${CMAKE_BINARY_DIR}/tm_grammars/tm-grammars.json")
include_guard(GLOBAL)
add_custom_command(
  OUTPUT ${ZARVO_TEXTMATE_NODE_DIR}/node_modules/vscode-textmate/package.json
  COMMAND npm install --silent --no-audit --no-fund --prefix ${ZARVO_TEXTMATE_NODE_DIR} vscode-textmate@9.4.0
          vscode-oniguruma@2.0.1
  COMMENT "Installing the reference TextMate tokenizer"
  VERBATIM)
add_custom_target(zarvo_textmate_reference
  DEPENDS ${ZARVO_TEXTMATE_NODE_DIR}/node_modules/vscode-textmate/package.json)
