/*
 * libcvphp: the PHP binding of the transaction library. The module
 * "First Module" offers one function, send_stg(), which runs one transaction
 * through libcvssl.so, loaded by name for the length of each call.
 */

#ifndef PHP_LIBCVPHP_H
#define PHP_LIBCVPHP_H

extern zend_module_entry firstmod_module_entry;
#define phpext_libcvphp_ptr &firstmod_module_entry

#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
ZEND_TSRMLS_CACHE_EXTERN()
#endif

#endif /* PHP_LIBCVPHP_H */
