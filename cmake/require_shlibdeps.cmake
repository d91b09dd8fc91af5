# Run by cpack before it makes the Debian packages (CPACK_PRE_BUILD_SCRIPTS):
# their dependencies come from dpkg-shlibdeps, which dpkg-dev provides.
find_program(CV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CV_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is missing: install dpkg-dev "
                      "(bash tools/install_deps.sh) so that the packages declare what they need")
endif()
