# The Debian package: `cpack -G DEB` in a configured tree (scripts/package does it all). One
# package holds the viewer and the relay simulator: the simulator is small, and a second
# package for it would be one more thing to build, check and install for little gain.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ladderline)
set(CPACK_PACKAGE_VENDOR Tidewell)
set(CPACK_PACKAGE_CONTACT "Tidewell <ladderline@tidewell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Level II market-depth viewer")
# Lines as they appear in the control file's extended description (at most 80 characters).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Ladderline shows the market depth of one stock as a live price ladder by"
  "exchange, beside the inside market, a Time and Sales tape, order-flow"
  "statistics and the Limit Up-Limit Down price band. It connects to a"
  "market-data relay over WebSocket or QUIC and shows whether the book is still"
  "fed."
  ""
  "The package also holds ladderline-relay-sim, a local relay with a synthetic"
  "market for trying the viewer without an account.")
set(CPACK_STRIP_FILES ON)
# No Debian revision: the package is its own upstream, hence changelog.gz rather than
# changelog.Debian.gz in its documentation directory.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the programs themselves (dpkg-shlibdeps), never from a list kept by hand
# that would drift from what they link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
