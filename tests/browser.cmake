# The report's pages in a real browser (label "browser"): Debian's chromium,
# headless, driven over its DevTools pipe by a Node script that needs no
# package. Left out of a cross build, whose tool cannot run on this host.
if(TARGET morvane-tool AND NOT CMAKE_CROSSCOMPILING)
  find_program(MORVANE_BROWSER_NODE NAMES node)
  find_program(MORVANE_BROWSER NAMES chromium chromium-browser)
  if(NOT MORVANE_BROWSER_NODE OR NOT MORVANE_BROWSER)
    message(WARNING "node or chromium missing (scripts/install-deps.sh installs them): the browser test fails")
  endif()
  add_test(NAME report_pages_in_browser
           COMMAND ${MORVANE_BROWSER_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/report_pages_test.js
                   $<TARGET_FILE:morvane-tool> $<TARGET_FILE:morvane-train> ${MORVANE_BROWSER}
                   ${CMAKE_BINARY_DIR}/browser-screenshots)
  set_tests_properties(report_pages_in_browser PROPERTIES LABELS browser TIMEOUT 300)
endif()
