/*
 * libcvphp: the PHP binding of the transaction library.
 *
 * send_stg() loads libcvssl.so by its bare name at every call, runs one
 * transaction through cv_send_timeout() and unloads the library again before
 * it returns. The extension is not linked against the library, so it loads
 * into PHP even where the library is missing; that case is reported to the
 * script at call time, as a warning and an "<r_error>" text, and the script
 * goes on.
 */

#ifdef HAVE_CONFIG_H
# include "config.h"
#endif

#include <dlfcn.h>
#include <limits.h>
#include <string.h>

#include "php.h"
#include "php_libcvphp.h"
#include "libcvphp_arginfo.h"

/* The PHP versions whose file globals are known to hold the parsed
 * default_socket_timeout; see firstmod_timeout_ms(). */
#if PHP_VERSION_ID >= 80200 && PHP_VERSION_ID < 80600
# define FIRSTMOD_HAVE_FG_SOCKET_TIMEOUT 1
# include "ext/standard/file.h"
#endif

#include "cvssl/cvssl.h"

/* The most plaintext that one read of the library can deliver (one TLS
 * record), plus the terminating zero byte. */
#define FIRSTMOD_REPLY_SIZE (16384 + 1)

#define FIRSTMOD_LIBRARY "libcvssl.so"
#define FIRSTMOD_SYMBOL "cv_send_timeout"

#define FIRSTMOD_ERROR_OPEN "<r_error>"
#define FIRSTMOD_ERROR_CLOSE "</r_error>"

/* {{{ firstmod_timeout_ms
 * The exchange's time limit in milliseconds, taken from PHP's own
 * default_socket_timeout (whole seconds) so that send_stg() is limited like
 * every other PHP network function. A negative setting means no limit.
 *
 * The number is the one PHP's streams use: the file globals hold the setting
 * as PHP parsed it when it was set, with its quantity rules ("0b11" is 3,
 * "1k" is 1024). Reading the ini text again with zend_ini_long() parses it
 * the plain strtol way ("0b11" is 0, "1k" is 1), so that is only the
 * fallback for a PHP whose file globals are not known to hold the field. */
static int firstmod_timeout_ms(void)
{
#ifdef FIRSTMOD_HAVE_FG_SOCKET_TIMEOUT
	zend_long seconds;

# if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
	/* In a threaded PHP, FG() reads through this module's cache of the
	 * thread's globals, which has no hook to fill it in beforehand. */
	ZEND_TSRMLS_CACHE_UPDATE();
# endif
	seconds = FG(default_socket_timeout);
#else
	zend_long seconds = zend_ini_long(ZEND_STRL("default_socket_timeout"), 0);
#endif

	if (seconds < 0) {
		return -1;
	}
	if (seconds > INT_MAX / 1000) {
		return INT_MAX;
	}
	return (int) (seconds * 1000);
}
/* }}} */

/* {{{ firstmod_has_nul
 * The library reads each text up to its first zero byte, so a text with a
 * zero byte inside would reach the server cut short. */
static bool firstmod_has_nul(const char *text, size_t len)
{
	return memchr(text, '\0', len) != NULL;
}
/* }}} */

/* {{{ firstmod_loader_error
 * Reports a failure of the dynamic loader to the script: a warning, and the
 * loader's message between the error tags in buf. The message is cut if need
 * be so that the closing tag always fits. */
static void firstmod_loader_error(const char *msg, char *buf, size_t size)
{
	size_t room = size - 1 - (sizeof(FIRSTMOD_ERROR_OPEN) - 1) - (sizeof(FIRSTMOD_ERROR_CLOSE) - 1);

	if (msg == NULL) {
		msg = "unknown dynamic loader error";
	}
	php_error_docref(NULL, E_WARNING, "%s", msg);
	snprintf(buf, size, FIRSTMOD_ERROR_OPEN "%.*s" FIRSTMOD_ERROR_CLOSE, (int) room, msg);
}
/* }}} */

/* {{{ Runs one transaction and returns the server's reply or an "<r_error>" text. */
PHP_FUNCTION(send_stg)
{
	char buf[FIRSTMOD_REPLY_SIZE];
	char *request, *cert_key_file, *host;
	size_t request_len, cert_key_file_len, host_len;
	zend_long port;
	void *lib, *sym;
	cv_send_timeout_fn send;

	memset(buf, 0, sizeof(buf));

	ZEND_PARSE_PARAMETERS_START(4, 4)
		Z_PARAM_STRING(request, request_len)
		Z_PARAM_STRING(cert_key_file, cert_key_file_len)
		Z_PARAM_STRING(host, host_len)
		Z_PARAM_LONG(port)
	ZEND_PARSE_PARAMETERS_END();

	if (firstmod_has_nul(request, request_len)) {
		zend_argument_value_error(1, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (firstmod_has_nul(cert_key_file, cert_key_file_len)) {
		zend_argument_value_error(2, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (firstmod_has_nul(host, host_len)) {
		zend_argument_value_error(3, "must not contain any null bytes");
		RETURN_THROWS();
	}
	if (port < 1 || port > 65535) {
		zend_argument_value_error(4, "must be between 1 and 65535");
		RETURN_THROWS();
	}

	/* A bare name: the loader's ordinary search finds the library. Local
	 * binding keeps its symbols out of the way of PHP's own. */
	lib = dlopen(FIRSTMOD_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
	if (lib == NULL) {
		firstmod_loader_error(dlerror(), buf, sizeof(buf));
		RETURN_STRING(buf);
	}

	dlerror();
	sym = dlsym(lib, FIRSTMOD_SYMBOL);
	if (sym == NULL) {
		firstmod_loader_error(dlerror(), buf, sizeof(buf));
		dlclose(lib);
		RETURN_STRING(buf);
	}
	/* ISO C has no conversion from an object pointer to a function pointer;
	 * POSIX guarantees that the bytes of dlsym()'s result make one. */
	memcpy(&send, &sym, sizeof(send));

	/* The outcome, reply or error text, is in buf either way. */
	send(request, cert_key_file, host, (int) port, buf, (int) sizeof(buf), firstmod_timeout_ms());

	dlclose(lib);

	RETURN_STRINGL(buf, strlen(buf));
}
/* }}} */

static const zend_function_entry firstmod_functions[] = {
	ZEND_FE(send_stg, arginfo_send_stg)
	ZEND_FE_END
};

/* {{{ firstmod_module_entry
 * No start-up, shut-down, request or information hooks, and no version. */
zend_module_entry firstmod_module_entry = {
	STANDARD_MODULE_HEADER,
	"First Module",
	firstmod_functions,
	NULL,
	NULL,
	NULL,
	NULL,
	NULL,
	NO_VERSION_YET,
	STANDARD_MODULE_PROPERTIES
};
/* }}} */

#ifdef COMPILE_DL_LIBCVPHP
# ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
# endif
ZEND_GET_MODULE(firstmod)
#endif
