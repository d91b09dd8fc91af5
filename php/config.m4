dnl config.m4 for the libcvphp extension (module "First Module", function send_stg)

PHP_ARG_ENABLE([libcvphp],
  [whether to enable the send_stg transaction function],
  [AS_HELP_STRING([--enable-libcvphp],
    [Enable the send_stg transaction function (module "First Module")])],
  [no])

if test "$PHP_LIBCVPHP" != "no"; then
  dnl The transaction library is not linked: send_stg loads libcvssl.so by
  dnl name at each call. Only the dynamic loader is needed; it lives in libc
  dnl on current systems and in libdl on older ones.
  AC_CHECK_FUNC([dlopen], [],
    [AC_CHECK_LIB([dl], [dlopen],
      [PHP_ADD_LIBRARY([dl],, [LIBCVPHP_SHARED_LIBADD])],
      [AC_MSG_ERROR([dlopen() is required by libcvphp])])])
  PHP_SUBST([LIBCVPHP_SHARED_LIBADD])

  PHP_NEW_EXTENSION(libcvphp, libcvphp.c, $ext_shared,, -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1)
fi
