/*
 * libcvphp: the PHP binding of the transaction library.
 *
 * send_stg() loads libcvssl.so by its bare name at every call, runs one
 * transaction through cv_send_timeout() and unloads the library again before
 * it returns. The extension is not linked against the library, so it loads
 * into PHP even where the library is missing; that case is reported to the
 * script at call time, as a warning and an "<r_error>" text, and the script
 * goes on.
 *
 * The classes of the namespace Cvssl (libcvphp_classes.c) use the library's
 * second interface, whose functions each thread looks up once, on first use,
 * and keeps (firstmod_api_get()). So does send_stg() when cvssl.cafile or
 * cvssl.capath is set (or cvssl.session_resumption is off), since only the
 * second interface takes such settings per call.
 *
 * This file holds the module: its ini settings, hooks, send_stg() and
 * Cvssl\last_error().
 */

#ifdef HAVE_CONFIG_H
# include "config.h"
#endif

#include <dlfcn.h>
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "php.h"
#include "php_ini.h"
#include "ext/standard/info.h"
#include "zend_attributes.h"
#include "zend_exceptions.h"
#include "zend_enum.h"

#include "php_libcvphp.h"
#include "libcvphp_arginfo.h"

/* The PHP versions whose file globals are known to hold the parsed
 * default_socket_timeout; see firstmod_timeout_ms(). */
#if PHP_VERSION_ID >= 80200 && PHP_VERSION_ID < 80600
# define FIRSTMOD_HAVE_FG_SOCKET_TIMEOUT 1
# include "ext/standard/file.h"
#endif

/* The most plaintext that one read of the library can deliver (one TLS
 * record), plus the terminating zero byte. */
#define FIRSTMOD_REPLY_SIZE (16384 + 1)

#define FIRSTMOD_SYMBOL "cv_send_timeout"

#define FIRSTMOD_ERROR_OPEN "<r_error>"
#define FIRSTMOD_ERROR_CLOSE "</r_error>"

ZEND_DECLARE_MODULE_GLOBALS(firstmod)

PHP_INI_BEGIN()
	/* Trusted CAs for send_stg() and for a Client whose Options name none.
	 * Empty keeps OpenSSL's default locations (SSL_CERT_FILE and the like),
	 * which under some servers cannot be set from the configuration. */
	STD_PHP_INI_ENTRY("cvssl.cafile", "", PHP_INI_PERDIR, OnUpdateString, cafile,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_ENTRY("cvssl.capath", "", PHP_INI_PERDIR, OnUpdateString, capath,
		zend_firstmod_globals, firstmod_globals)
	STD_PHP_INI_BOOLEAN("cvssl.session_resumption", "1", PHP_INI_PERDIR, OnUpdateBool,
		session_resumption, zend_firstmod_globals, firstmod_globals)
PHP_INI_END()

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
int firstmod_timeout_ms(void)
{
#ifdef FIRSTMOD_HAVE_FG_SOCKET_TIMEOUT
	/* In a threaded PHP, FG() reads through this module's cache of the
	 * thread's globals, which the request start-up hook fills in. */
	zend_long seconds = FG(default_socket_timeout);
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

/* {{{ firstmod_load_failure
 * The record of a library that cannot be loaded: our own code, the phase
 * Load, the loader's message, and as legacy text the one send_stg() returns
 * for it. */
void firstmod_load_failure(cvssl_failure *failure, const char *msg)
{
	size_t room = sizeof(failure->legacy_text) - 1 - (sizeof(FIRSTMOD_ERROR_OPEN) - 1)
		- (sizeof(FIRSTMOD_ERROR_CLOSE) - 1);

	if (msg == NULL || *msg == '\0') {
		msg = "unknown dynamic loader error";
	}
	memset(failure, 0, sizeof(*failure));
	failure->size = sizeof(*failure);
	failure->code = FIRSTMOD_E_LOAD_FAILED;
	failure->phase = CVSSL_PHASE_LOAD;
	failure->tls_alert = -1;
	snprintf(failure->message, sizeof(failure->message), "%s", msg);
	snprintf(failure->legacy_text, sizeof(failure->legacy_text),
		FIRSTMOD_ERROR_OPEN "%.*s" FIRSTMOD_ERROR_CLOSE, (int) room, msg);
}
/* }}} */

/* {{{ The second interface's functions, by name and place in the table. */
static const struct {
	const char *name;
	size_t offset;
} firstmod_api_symbols[] = {
	{"cvssl_options_new", offsetof(firstmod_api, options_new)},
	{"cvssl_options_free", offsetof(firstmod_api, options_free)},
	{"cvssl_options_set_string", offsetof(firstmod_api, options_set_string)},
	{"cvssl_options_set_bytes", offsetof(firstmod_api, options_set_bytes)},
	{"cvssl_options_set_long", offsetof(firstmod_api, options_set_long)},
	{"cvssl_send", offsetof(firstmod_api, send)},
	{"cvssl_reply_body", offsetof(firstmod_api, reply_body)},
	{"cvssl_reply_protocol", offsetof(firstmod_api, reply_protocol)},
	{"cvssl_reply_cipher", offsetof(firstmod_api, reply_cipher)},
	{"cvssl_reply_resumed", offsetof(firstmod_api, reply_resumed)},
	{"cvssl_reply_seconds", offsetof(firstmod_api, reply_seconds)},
	{"cvssl_reply_peer_certificate", offsetof(firstmod_api, reply_peer_certificate)},
	{"cvssl_reply_free", offsetof(firstmod_api, reply_free)},
	{"cvssl_certificate_describe", offsetof(firstmod_api, certificate_describe)},
	{"cvssl_reply_peer_certificate_info", offsetof(firstmod_api, reply_peer_certificate_info)},
	{"cvssl_credentials_describe", offsetof(firstmod_api, credentials_describe)},
	{"cv_last_failure", offsetof(firstmod_api, last_failure)},
};
/* }}} */

/* Every entry of the table is a function pointer, copied from dlsym()'s
 * object pointer byte for byte. */
_Static_assert(sizeof(cvssl_send_fn) == sizeof(void *), "function pointers are as wide as object pointers");
_Static_assert(sizeof(firstmod_api) == sizeof(firstmod_api_symbols) / sizeof(firstmod_api_symbols[0]) * sizeof(void *),
	"every function of the table is looked up");

/* {{{ firstmod_api_get
 * The library is looked up at the first use in each thread and kept open;
 * a failure is not kept, so a library installed later is found. The table
 * lives in this thread's module globals: threads share nothing. */
const firstmod_api *firstmod_api_get(char *err, size_t err_size)
{
	void *lib;
	firstmod_api api;
	size_t i;

	if (FIRSTMOD_G(api_loaded)) {
		return &FIRSTMOD_G(api);
	}

	lib = dlopen(FIRSTMOD_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
	if (lib == NULL) {
		const char *msg = dlerror();
		snprintf(err, err_size, "%s", msg != NULL ? msg : "unknown dynamic loader error");
		return NULL;
	}
	for (i = 0; i < sizeof(firstmod_api_symbols) / sizeof(firstmod_api_symbols[0]); i++) {
		void *sym;

		dlerror();
		sym = dlsym(lib, firstmod_api_symbols[i].name);
		if (sym == NULL) {
			const char *msg = dlerror();
			snprintf(err, err_size, "%s", msg != NULL ? msg : firstmod_api_symbols[i].name);
			dlclose(lib);
			return NULL;
		}
		/* ISO C has no conversion from an object pointer to a function
		 * pointer; POSIX guarantees that the bytes of dlsym()'s result
		 * make one. */
		memcpy((char *) &api + firstmod_api_symbols[i].offset, &sym, sizeof(sym));
	}
	FIRSTMOD_G(api) = api;
	FIRSTMOD_G(api_lib) = lib;
	FIRSTMOD_G(api_loaded) = true;
	return &FIRSTMOD_G(api);
}
/* }}} */

/* {{{ firstmod_keep_failure
 * Keeps a copy of the library's record as the last failure of send_stg().
 * A record from a library whose record is shorter leaves the rest empty. */
static void firstmod_keep_failure(const cvssl_failure *failure)
{
	cvssl_failure *kept = &FIRSTMOD_G(last_failure);
	size_t len = failure->size < sizeof(*kept) ? failure->size : sizeof(*kept);

	memset(kept, 0, sizeof(*kept));
	kept->tls_alert = -1;
	memcpy(kept, failure, len);
	kept->size = sizeof(*kept);
	FIRSTMOD_G(has_last_failure) = true;
}
/* }}} */

/* {{{ firstmod_failure_make */
void firstmod_failure_make(cvssl_failure *failure, int code, int phase, const char *message)
{
	memset(failure, 0, sizeof(*failure));
	failure->size = sizeof(*failure);
	failure->code = code;
	failure->phase = phase;
	failure->tls_alert = -1;
	snprintf(failure->message, sizeof(failure->message), "%s", message);
	snprintf(failure->legacy_text, sizeof(failure->legacy_text),
		FIRSTMOD_ERROR_OPEN "%s" FIRSTMOD_ERROR_CLOSE, message);
}
/* }}} */

/* {{{ firstmod_keep_text_failure
 * The last failure when only the error text is known: a library without
 * cv_last_failure(). */
static void firstmod_keep_text_failure(const char *text)
{
	cvssl_failure failure;

	firstmod_failure_make(&failure, CVSSL_E_INTERNAL, CVSSL_PHASE_NONE, text);
	snprintf(failure.legacy_text, sizeof(failure.legacy_text), "%s", text);  /* tagged already */
	firstmod_keep_failure(&failure);
}
/* }}} */

/* {{{ firstmod_send_stg_ca
 * send_stg() with the trusted CAs of cvssl.cafile / cvssl.capath, or with
 * cvssl.session_resumption off, through the second interface with the
 * settings that make it behave as
 * cv_send_timeout(): the reply is what the first read brings, at most one
 * TLS record, cut at a zero byte as the text of cv_send() is. */
static void firstmod_send_stg_ca(const char *request, size_t request_len, const char *cert_key_file,
	const char *host, zend_long port, zval *return_value)
{
	char err[512];
	const firstmod_api *api;
	cvssl_options *options;
	cvssl_failure failure;
	cvssl_reply *reply = NULL;
	int rc = CVSSL_OK;

	api = firstmod_api_get(err, sizeof(err));
	if (api == NULL) {
		char buf[sizeof(FIRSTMOD_ERROR_OPEN) + sizeof(err) + sizeof(FIRSTMOD_ERROR_CLOSE)];

		firstmod_loader_error(err, buf, sizeof(buf));
		firstmod_load_failure(&failure, err);
		firstmod_keep_failure(&failure);
		RETURN_STRING(buf);
	}

	memset(&failure, 0, sizeof(failure));
	failure.size = sizeof(failure);
	options = api->options_new();
	if (options == NULL) {
		failure.code = CVSSL_E_OUT_OF_MEMORY;
		failure.tls_alert = -1;
		snprintf(failure.message, sizeof(failure.message), "Out of memory for the options");
		snprintf(failure.legacy_text, sizeof(failure.legacy_text),
			FIRSTMOD_ERROR_OPEN "Out of memory" FIRSTMOD_ERROR_CLOSE);
		firstmod_keep_failure(&failure);
		RETURN_STRING(failure.legacy_text);
	}

	/* The settings are known to the library, so a refusal can only come
	 * from a value: a cvssl.cafile or cvssl.capath that it does not take. */
	if (rc == CVSSL_OK) {
		rc = api->options_set_string(options, CVSSL_OPT_CERT_FILE, cert_key_file);
	}
	if (rc == CVSSL_OK && FIRSTMOD_G(cafile) != NULL && FIRSTMOD_G(cafile)[0] != '\0') {
		rc = api->options_set_string(options, CVSSL_OPT_CA_FILE, FIRSTMOD_G(cafile));
	}
	if (rc == CVSSL_OK && FIRSTMOD_G(capath) != NULL && FIRSTMOD_G(capath)[0] != '\0') {
		rc = api->options_set_string(options, CVSSL_OPT_CA_PATH, FIRSTMOD_G(capath));
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_REPLY_END, CVSSL_REPLY_END_FIRST_READ);
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_MAX_REPLY_BYTES, FIRSTMOD_REPLY_SIZE - 1);
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_TIMEOUT_MS, firstmod_timeout_ms());
	}
	if (rc == CVSSL_OK) {
		rc = api->options_set_long(options, CVSSL_OPT_SESSION_RESUMPTION,
			FIRSTMOD_G(session_resumption) ? 1 : 0);
	}
	if (rc != CVSSL_OK) {
		failure.code = rc;
		failure.tls_alert = -1;
		snprintf(failure.message, sizeof(failure.message),
			"The library refused the certificate file, cvssl.cafile or cvssl.capath");
		snprintf(failure.legacy_text, sizeof(failure.legacy_text),
			FIRSTMOD_ERROR_OPEN "Bad option" FIRSTMOD_ERROR_CLOSE);
		api->options_free(options);
		firstmod_keep_failure(&failure);
		RETURN_STRING(failure.legacy_text);
	}

	rc = api->send(options, host, (int) port, request, request_len, &reply, &failure);
	api->options_free(options);
	if (rc != CVSSL_OK) {
		firstmod_keep_failure(&failure);
		RETURN_STRINGL(failure.legacy_text, strnlen(failure.legacy_text, sizeof(failure.legacy_text)));
	}

	{
		size_t len = 0;
		const unsigned char *body = api->reply_body(reply, &len);

		if (body == NULL) {
			RETVAL_EMPTY_STRING();
		} else {
			RETVAL_STRINGL((const char *) body, strnlen((const char *) body, len));
		}
	}
	api->reply_free(reply);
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
	cv_last_failure_fn last_failure = NULL;
	const cvssl_failure *failure;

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

	FIRSTMOD_G(has_last_failure) = false;

	/* Trusted CAs of its own, or resumption turned off: settings that only
	 * the second interface takes. */
	if ((FIRSTMOD_G(cafile) != NULL && FIRSTMOD_G(cafile)[0] != '\0')
		|| (FIRSTMOD_G(capath) != NULL && FIRSTMOD_G(capath)[0] != '\0')
		|| !FIRSTMOD_G(session_resumption)) {
		firstmod_send_stg_ca(request, request_len, cert_key_file, host, port, return_value);
		return;
	}

	/* A bare name: the loader's ordinary search finds the library. Local
	 * binding keeps its symbols out of the way of PHP's own. */
	lib = dlopen(FIRSTMOD_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
	if (lib == NULL) {
		const char *msg = dlerror();
		cvssl_failure load;

		firstmod_loader_error(msg, buf, sizeof(buf));
		firstmod_load_failure(&load, msg);
		firstmod_keep_failure(&load);
		RETURN_STRING(buf);
	}

	dlerror();
	sym = dlsym(lib, FIRSTMOD_SYMBOL);
	if (sym == NULL) {
		const char *msg = dlerror();
		cvssl_failure load;

		firstmod_loader_error(msg, buf, sizeof(buf));
		firstmod_load_failure(&load, msg);
		firstmod_keep_failure(&load);
		dlclose(lib);
		RETURN_STRING(buf);
	}
	/* ISO C has no conversion from an object pointer to a function pointer;
	 * POSIX guarantees that the bytes of dlsym()'s result make one. */
	memcpy(&send, &sym, sizeof(send));

	/* A library from before cv_last_failure() still serves send_stg(). */
	sym = dlsym(lib, "cv_last_failure");
	if (sym != NULL) {
		memcpy(&last_failure, &sym, sizeof(last_failure));
	}

	/* The outcome, reply or error text, is in buf either way. */
	send(request, cert_key_file, host, (int) port, buf, (int) sizeof(buf), firstmod_timeout_ms());

	/* The record is the calling thread's, written by the call just made. */
	if (last_failure != NULL) {
		failure = last_failure();
		if (failure != NULL) {
			firstmod_keep_failure(failure);
			/* The legacy text is, by definition, what send_stg() returns. */
			if (FIRSTMOD_G(last_failure).legacy_text[0] == '\0') {
				snprintf(FIRSTMOD_G(last_failure).legacy_text, sizeof(FIRSTMOD_G(last_failure).legacy_text),
					"%s", buf);
			}
		}
	} else if (strncmp(buf, FIRSTMOD_ERROR_OPEN, sizeof(FIRSTMOD_ERROR_OPEN) - 1) == 0) {
		firstmod_keep_text_failure(buf);
	}

	dlclose(lib);

	RETURN_STRINGL(buf, strlen(buf));
}
/* }}} */

/* {{{ The failure of the last send_stg() of this request, null after a success. */
PHP_FUNCTION(Cvssl_last_error)
{
	ZEND_PARSE_PARAMETERS_NONE();

	if (!FIRSTMOD_G(has_last_failure)) {
		RETURN_NULL();
	}
	firstmod_failure_object(return_value, &FIRSTMOD_G(last_failure));
}
/* }}} */

/* {{{ firstmod_globals_ctor
 * PHP_GINIT_FUNCTION, with a parameter name that does not hide the
 * globals themselves. */
static void firstmod_globals_ctor(zend_firstmod_globals *globals)
{
#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
	ZEND_TSRMLS_CACHE_UPDATE();
#endif
	memset(globals, 0, sizeof(*globals));
}
/* }}} */

/* {{{ firstmod_globals_dtor
 * PHP_GSHUTDOWN_FUNCTION: lets go of this thread's reference to the
 * library. */
static void firstmod_globals_dtor(zend_firstmod_globals *globals)
{
	if (globals->api_lib != NULL) {
		dlclose(globals->api_lib);
		globals->api_lib = NULL;
		globals->api_loaded = false;
	}
}
/* }}} */

/* {{{ PHP_MINIT_FUNCTION */
static PHP_MINIT_FUNCTION(firstmod)
{
	zend_class_entry *exception, *exceptions[10];

	REGISTER_INI_ENTRIES();

	exception = register_class_Cvssl_Exception(zend_ce_exception);
	exceptions[0] = exception;
	exceptions[1] = register_class_Cvssl_CredentialException(exception);
	exceptions[2] = register_class_Cvssl_TrustException(exception);
	exceptions[3] = register_class_Cvssl_ConnectException(exception);
	exceptions[4] = register_class_Cvssl_TimeoutException(exception);
	exceptions[5] = register_class_Cvssl_PeerVerificationException(exception);
	exceptions[6] = register_class_Cvssl_CertificateRejectedException(exception);
	exceptions[7] = register_class_Cvssl_PinMismatchException(exception);
	exceptions[8] = register_class_Cvssl_ProtocolException(exception);
	exceptions[9] = register_class_Cvssl_ReplyException(exception);

	firstmod_classes_startup(
		register_class_Cvssl_Credentials(),
		register_class_Cvssl_Options(),
		register_class_Cvssl_Client(),
		register_class_Cvssl_CertificateInfo(),
		register_class_Cvssl_Reply(),
		register_class_Cvssl_Failure(),
		register_class_Cvssl_TlsVersion(),
		register_class_Cvssl_ReplyEnd(),
		register_class_Cvssl_Phase(),
		register_class_Cvssl_ErrorCode(),
		exceptions);

	return SUCCESS;
}
/* }}} */

/* {{{ PHP_MSHUTDOWN_FUNCTION */
static PHP_MSHUTDOWN_FUNCTION(firstmod)
{
	UNREGISTER_INI_ENTRIES();
	return SUCCESS;
}
/* }}} */

/* {{{ PHP_RINIT_FUNCTION */
static PHP_RINIT_FUNCTION(firstmod)
{
#if defined(ZTS) && defined(COMPILE_DL_LIBCVPHP)
	ZEND_TSRMLS_CACHE_UPDATE();
#endif
	FIRSTMOD_G(has_last_failure) = false;
	return SUCCESS;
}
/* }}} */

/* {{{ PHP_RSHUTDOWN_FUNCTION
 * The last failure belongs to its request: none is left for the next one
 * that the same process serves. */
static PHP_RSHUTDOWN_FUNCTION(firstmod)
{
	FIRSTMOD_G(has_last_failure) = false;
	ZEND_SECURE_ZERO(&FIRSTMOD_G(last_failure), sizeof(FIRSTMOD_G(last_failure)));
	return SUCCESS;
}
/* }}} */

/* {{{ firstmod_info_versions
 * The library's version banner, and the OpenSSL it runs with: looked up
 * through the library's handle, which also searches the libraries it
 * depends on (libcrypto). */
static void firstmod_info_versions(void *lib)
{
	typedef char *(*banner_fn)(void);
	typedef const char *(*openssl_version_fn)(int);
	void *sym;
	banner_fn banner;
	openssl_version_fn openssl_version;

	sym = dlsym(lib, "get_version_string");
	if (sym != NULL) {
		memcpy(&banner, &sym, sizeof(banner));
		php_info_print_table_row(2, "Library version", banner());
	}
	sym = dlsym(lib, "OpenSSL_version");
	if (sym != NULL) {
		memcpy(&openssl_version, &sym, sizeof(openssl_version));
		php_info_print_table_row(2, "OpenSSL", openssl_version(0));  /* OPENSSL_VERSION */
	}
}
/* }}} */

/* {{{ PHP_MINFO_FUNCTION */
static PHP_MINFO_FUNCTION(firstmod)
{
	char err[512];

	php_info_print_table_start();
	php_info_print_table_row(2, "First Module", "enabled");
	php_info_print_table_row(2, "Version", PHP_LIBCVPHP_VERSION);
	if (firstmod_api_get(err, sizeof(err)) != NULL) {
		php_info_print_table_row(2, FIRSTMOD_LIBRARY, "loads");
		firstmod_info_versions(FIRSTMOD_G(api_lib));
	} else {
		php_info_print_table_row(2, FIRSTMOD_LIBRARY, err);
	}
	php_info_print_table_end();

	DISPLAY_INI_ENTRIES();
}
/* }}} */

/* {{{ firstmod_module_entry */
zend_module_entry firstmod_module_entry = {
	STANDARD_MODULE_HEADER,
	"First Module",
	ext_functions,
	PHP_MINIT(firstmod),
	PHP_MSHUTDOWN(firstmod),
	PHP_RINIT(firstmod),
	PHP_RSHUTDOWN(firstmod),
	PHP_MINFO(firstmod),
	PHP_LIBCVPHP_VERSION,
	PHP_MODULE_GLOBALS(firstmod),
	(void (*)(void *)) firstmod_globals_ctor,
	(void (*)(void *)) firstmod_globals_dtor,
	NULL,
	STANDARD_MODULE_PROPERTIES_EX
};
/* }}} */

#ifdef COMPILE_DL_LIBCVPHP
# ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
# endif
ZEND_GET_MODULE(firstmod)
#endif
