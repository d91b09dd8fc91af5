dnl config.m4 for the libcvphp extension (module "First Module": send_stg and the namespace Cvssl)

PHP_ARG_ENABLE([libcvphp],
  [whether to enable the send_stg transaction function],
  [AS_HELP_STRING([--enable-libcvphp],
    [Enable the send_stg transaction function (module "First Module")])],
  [no])

PHP_ARG_WITH([cvssl-dir],
  [where the cvssl headers are],
  [AS_HELP_STRING([--with-cvssl-dir=DIR],
    [Prefix under which include/cvssl/cvssl.h lies (default: pkg-config cvssl, then /usr/local and /usr)])],
  [no],
  [no])

PHP_ARG_WITH([cvssl-version],
  [the module version],
  [AS_HELP_STRING([--with-cvssl-version=VERSION],
    [Version of the module: that of the cvssl it is built with (default: pkg-config --modversion cvssl)])],
  [no],
  [no])

if test "$PHP_LIBCVPHP" != "no"; then
  dnl The module carries the version of the cvssl it is built with; the
  dnl CMake build passes its project version.
  AC_MSG_CHECKING([for the module version])
  LIBCVPHP_VERSION=""
  if test "$PHP_CVSSL_VERSION" != "no" && test "$PHP_CVSSL_VERSION" != "yes"; then
    LIBCVPHP_VERSION="$PHP_CVSSL_VERSION"
  elif test -n "$PKG_CONFIG" || PKG_CONFIG=`command -v pkg-config`; then
    LIBCVPHP_VERSION=`$PKG_CONFIG --modversion cvssl 2>/dev/null`
  fi
  if test -z "$LIBCVPHP_VERSION"; then
    AC_MSG_RESULT([unknown])
    AC_MSG_ERROR([the module version is unknown: give --with-cvssl-version=VERSION])
  fi
  AC_MSG_RESULT([$LIBCVPHP_VERSION])
  AC_DEFINE_UNQUOTED([PHP_LIBCVPHP_VERSION], ["$LIBCVPHP_VERSION"], [Version of the module "First Module"])

  dnl The headers give the type of the function looked up at run time, so a
  dnl change of its signature is a build error here, not a wrong call.
  AC_MSG_CHECKING([for cvssl/cvssl.h])
  CVSSL_INCLUDE=""
  if test "$PHP_CVSSL_DIR" != "no"; then
    if test -r "$PHP_CVSSL_DIR/include/cvssl/cvssl.h"; then
      CVSSL_INCLUDE="$PHP_CVSSL_DIR/include"
    fi
  else
    if test -n "$PKG_CONFIG" || PKG_CONFIG=`command -v pkg-config`; then
      CVSSL_INCLUDE=`$PKG_CONFIG --variable=includedir cvssl 2>/dev/null`
    fi
    if test -z "$CVSSL_INCLUDE" || test ! -r "$CVSSL_INCLUDE/cvssl/cvssl.h"; then
      CVSSL_INCLUDE=""
      for dir in /usr/local/include /usr/include; do
        if test -r "$dir/cvssl/cvssl.h"; then
          CVSSL_INCLUDE="$dir"
          break
        fi
      done
    fi
  fi
  if test -z "$CVSSL_INCLUDE"; then
    AC_MSG_RESULT([not found])
    AC_MSG_ERROR([cvssl/cvssl.h not found: install the cvssl headers or give --with-cvssl-dir=DIR])
  fi
  AC_MSG_RESULT([$CVSSL_INCLUDE])
  PHP_ADD_INCLUDE([$CVSSL_INCLUDE])

  dnl The transaction library is not linked: the extension loads
  dnl libcvssl.so by name at its first use in a thread.
  dnl Only the dynamic loader is needed; it lives in libc on current systems
  dnl and in libdl on older ones.
  AC_CHECK_FUNC([dlopen], [],
    [AC_CHECK_LIB([dl], [dlopen],
      [PHP_ADD_LIBRARY([dl],, [LIBCVPHP_SHARED_LIBADD])],
      [AC_MSG_ERROR([dlopen() is required by libcvphp])])])
  PHP_SUBST([LIBCVPHP_SHARED_LIBADD])

  PHP_NEW_EXTENSION(libcvphp, libcvphp.c libcvphp_classes.c libcvphp_library.c, $ext_shared,, -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1)
fi
