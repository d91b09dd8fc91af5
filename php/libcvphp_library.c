/*
 * libcvphp: what send_stg() and the classes of the namespace Cvssl share.
 *
 * libcvssl.so is not linked: the extension loads it by name at its first
 * use in a thread and keeps it, so that the extension loads into PHP even
 * where the library is missing, which each call then reports. The library
 * has two parts that may be there or not, the first interface that
 * send_stg() runs on and the second interface that the classes run on; a
 * caller asks for the part it needs. Functions that a newer library added
 * are looked up too, and may be missing.
 *
 * Also here: the library's options that the ini settings decide, the
 * failure records the extension makes itself, and the checks of the
 * arguments that reach the library as paths.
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

#include "php_libcvphp.h"

/* The PHP versions whose file globals are known to hold the parsed
 * default_socket_timeout; see firstmod_timeout_ms(). */
#if PHP_VERSION_ID >= 80200 && PHP_VERSION_ID < 80600
# define FIRSTMOD_HAVE_FG_SOCKET_TIMEOUT 1
# include "ext/standard/file.h"
#endif

#define FIRSTMOD_ERROR_OPEN "<r_error>"
#define FIRSTMOD_ERROR_CLOSE "</r_error>"

/* {{{ The library's functions, by name, place in the table, and the part
 * that needs them (0: optional). */
static const struct {
	const char *name;
	size_t offset;
	unsigned part;
} firstmod_symbols[] = {
	{"cv_send_timeout", offsetof(firstmod_api, send_timeout), FIRSTMOD_PART_FIRST},
	{"cv_last_failure", offsetof(firstmod_api, last_failure), 0},
	{"cvssl_options_new", offsetof(firstmod_api, options_new), FIRSTMOD_PART_SECOND},
	{"cvssl_options_free", offsetof(firstmod_api, options_free), FIRSTMOD_PART_SECOND},
	{"cvssl_options_set_string", offsetof(firstmod_api, options_set_string), FIRSTMOD_PART_SECOND},
	{"cvssl_options_set_bytes", offsetof(firstmod_api, options_set_bytes), FIRSTMOD_PART_SECOND},
	{"cvssl_options_set_long", offsetof(firstmod_api, options_set_long), FIRSTMOD_PART_SECOND},
	{"cvssl_send", offsetof(firstmod_api, send), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_body", offsetof(firstmod_api, reply_body), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_protocol", offsetof(firstmod_api, reply_protocol), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_cipher", offsetof(firstmod_api, reply_cipher), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_resumed", offsetof(firstmod_api, reply_resumed), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_seconds", offsetof(firstmod_api, reply_seconds), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_free", offsetof(firstmod_api, reply_free), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_peer_certificate_info", offsetof(firstmod_api, reply_peer_certificate_info), FIRSTMOD_PART_SECOND},
	{"cvssl_credentials_describe", offsetof(firstmod_api, credentials_describe), FIRSTMOD_PART_SECOND},
	{"cvssl_reply_clean_close", offsetof(firstmod_api, reply_clean_close), 0},
	{"cvssl_version_num", offsetof(firstmod_api, version_num), 0},
	{"cvssl_set_max_contexts", offsetof(firstmod_api, set_max_contexts), 0},
	{"cvssl_multi_new", offsetof(firstmod_api, multi_new), 0},
	{"cvssl_multi_free", offsetof(firstmod_api, multi_free), 0},
	{"cvssl_multi_add", offsetof(firstmod_api, multi_add), 0},
	{"cvssl_multi_run", offsetof(firstmod_api, multi_run), 0},
	{"cvssl_multi_result", offsetof(firstmod_api, multi_result), 0},
	{"cvssl_reply_timings", offsetof(firstmod_api, reply_timings), 0},
	{"cvssl_reply_address", offsetof(firstmod_api, reply_address), 0},
	{"cvssl_reply_group", offsetof(firstmod_api, reply_group), 0},
	{"cvssl_reply_peer_chain_count", offsetof(firstmod_api, reply_peer_chain_count), 0},
	{"cvssl_reply_peer_chain_certificate", offsetof(firstmod_api, reply_peer_chain_certificate), 0},
	{"cvssl_certificate_describe", offsetof(firstmod_api, certificate_describe), 0},
	{"cvssl_reply_warning_count", offsetof(firstmod_api, reply_warning_count), 0},
	{"cvssl_reply_warning", offsetof(firstmod_api, reply_warning), 0},
	{"cvssl_diagnose", offsetof(firstmod_api, diagnose), 0},
	{"cvssl_diagnosis_count", offsetof(firstmod_api, diagnosis_count), 0},
	{"cvssl_diagnosis_finding", offsetof(firstmod_api, diagnosis_finding), 0},
	{"cvssl_diagnosis_ok", offsetof(firstmod_api, diagnosis_ok), 0},
	{"cvssl_diagnosis_free", offsetof(firstmod_api, diagnosis_free), 0},
	{"cvssl_reply_ocsp_status", offsetof(firstmod_api, reply_ocsp_status), 0},
};
/* }}} */

#define FIRSTMOD_ALL_PARTS (FIRSTMOD_PART_FIRST | FIRSTMOD_PART_SECOND)

/* Every entry of the table is a function pointer, copied from dlsym()'s
 * object pointer byte for byte. */
_Static_assert(sizeof(cvssl_send_fn) == sizeof(void *), "function pointers are as wide as object pointers");
_Static_assert(sizeof(firstmod_api) == sizeof(firstmod_symbols) / sizeof(firstmod_symbols[0]) * sizeof(void *),
	"every function of the table is looked up");

/* {{{ firstmod_library_lookup
 * Fills api with what lib has; returns the parts that are complete. */
static unsigned firstmod_library_lookup(void *lib, firstmod_api *api)
{
	unsigned missing = 0;
	size_t i;

	memset(api, 0, sizeof(*api));
	for (i = 0; i < sizeof(firstmod_symbols) / sizeof(firstmod_symbols[0]); i++) {
		void *sym = dlsym(lib, firstmod_symbols[i].name);

		if (sym == NULL) {
			missing |= firstmod_symbols[i].part;
			continue;
		}
		/* ISO C has no conversion from an object pointer to a function
		 * pointer; POSIX guarantees that the bytes of dlsym()'s result
		 * make one. */
		memcpy((char *) api + firstmod_symbols[i].offset, &sym, sizeof(sym));
	}
	return FIRSTMOD_ALL_PARTS & ~missing;
}
/* }}} */

/* {{{ firstmod_library_missing
 * The loader's message for the first function of the parts in missing
 * that lib lacks. */
static void firstmod_library_missing(void *lib, unsigned missing, char *err, size_t err_size)
{
	size_t i;

	for (i = 0; i < sizeof(firstmod_symbols) / sizeof(firstmod_symbols[0]); i++) {
		if ((firstmod_symbols[i].part & missing) == 0) {
			continue;
		}
		dlerror();
		if (dlsym(lib, firstmod_symbols[i].name) == NULL) {
			const char *msg = dlerror();

			snprintf(err, err_size, "%s", msg != NULL ? msg : firstmod_symbols[i].name);
			return;
		}
	}
	snprintf(err, err_size, "%s lacks a function the extension needs", FIRSTMOD_LIBRARY);
}
/* }}} */

/* {{{ firstmod_library_open
 * Loads the library into this thread's globals; false with the loader's
 * message for need when it cannot be loaded or has no part complete. A
 * failure is not kept, so a library installed later is found. */
static bool firstmod_library_open(unsigned need, char *err, size_t err_size)
{
	void *lib = firstmod_library_dlopen(err, err_size);
	unsigned parts;

	if (lib == NULL) {
		return false;
	}
	parts = firstmod_library_lookup(lib, &FIRSTMOD_G(api));
	if (parts == 0) {
		firstmod_library_missing(lib, need != 0 ? need : FIRSTMOD_ALL_PARTS, err, err_size);
		memset(&FIRSTMOD_G(api), 0, sizeof(FIRSTMOD_G(api)));
		dlclose(lib);
		return false;
	}
	FIRSTMOD_G(lib) = lib;
	FIRSTMOD_G(lib_parts) = parts;

	/* The number of contexts is the process's; each load sets it again,
	 * to the same value. */
	if (FIRSTMOD_G(api).set_max_contexts != NULL) {
		FIRSTMOD_G(api).set_max_contexts((long) FIRSTMOD_G(max_contexts));
	}
	return true;
}
/* }}} */

/* {{{ firstmod_library_get */
const firstmod_api *firstmod_library_get(unsigned need, char *err, size_t err_size)
{
	if (FIRSTMOD_G(lib) == NULL && !firstmod_library_open(need, err, err_size)) {
		return NULL;
	}
	if ((FIRSTMOD_G(lib_parts) & need) != need) {
		firstmod_library_missing(FIRSTMOD_G(lib), need & ~FIRSTMOD_G(lib_parts), err, err_size);
		return NULL;
	}
	return &FIRSTMOD_G(api);
}
/* }}} */

/* {{{ firstmod_library_dlopen
 * A bare name: the loader's ordinary search finds the library. Local
 * binding keeps its symbols out of the way of PHP's own. */
void *firstmod_library_dlopen(char *err, size_t err_size)
{
	void *lib = dlopen(FIRSTMOD_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
	const char *msg;

	if (lib != NULL) {
		return lib;
	}
	msg = dlerror();
	snprintf(err, err_size, "%s", msg != NULL ? msg : "unknown dynamic loader error");
	/* Where only the runtime package is installed, the bare name (which
	 * comes with the development files) is missing: the SONAME is there. */
	lib = dlopen(FIRSTMOD_LIBRARY_SONAME, RTLD_LAZY | RTLD_LOCAL);
	if (lib == NULL) {
		dlerror();
	}
	return lib;
}
/* }}} */

/* {{{ firstmod_library_release */
void firstmod_library_release(void *lib)
{
	if (lib != NULL) {
		dlclose(lib);
	}
}
/* }}} */

/* {{{ firstmod_options_apply_ini */
int firstmod_options_apply_ini(const firstmod_api *api, cvssl_options *options,
	const char *ca_file, const char *ca_path, int resumption, zend_long expiry_days,
	const char *crl_file, zend_long crl_check, zend_long ocsp, const char **what)
{
	int rc = CVSSL_OK;

	if (crl_file == NULL) {
		crl_file = FIRSTMOD_G(crl_file);
	}
	if (crl_check < 0) {
		crl_check = FIRSTMOD_G(crl_check);
	}
	if (ocsp < 0) {
		ocsp = FIRSTMOD_G(ocsp);
	}
	/* Set only when they ask for something: a library from before them
	 * refuses what it cannot check, and is not told of what is off. The
	 * library judges a check without a file, or a file without a check. */
	if (crl_file != NULL && crl_file[0] != '\0') {
		*what = "crlFile";
		rc = api->options_set_string(options, CVSSL_OPT_CRL_FILE, crl_file);
	}
	if (rc == CVSSL_OK && crl_check != CVSSL_CRL_CHECK_OFF) {
		*what = "crlCheck";
		rc = api->options_set_long(options, CVSSL_OPT_CRL_CHECK, (long) crl_check);
	}
	if (rc == CVSSL_OK && ocsp != CVSSL_OCSP_OFF) {
		*what = "ocsp";
		rc = api->options_set_long(options, CVSSL_OPT_OCSP, (long) ocsp);
	}
	if (rc != CVSSL_OK) {
		return rc;
	}

	if (ca_file == NULL) {
		ca_file = FIRSTMOD_G(cafile);
	}
	if (ca_path == NULL) {
		ca_path = FIRSTMOD_G(capath);
	}
	if (resumption < 0) {
		resumption = FIRSTMOD_G(session_resumption) ? 1 : 0;
	}
	/* An empty setting keeps OpenSSL's default locations. */
	if (ca_file != NULL && ca_file[0] != '\0') {
		*what = "caFile";
		rc = api->options_set_string(options, CVSSL_OPT_CA_FILE, ca_file);
	}
	if (rc == CVSSL_OK && ca_path != NULL && ca_path[0] != '\0') {
		*what = "caPath";
		rc = api->options_set_string(options, CVSSL_OPT_CA_PATH, ca_path);
	}
	if (rc == CVSSL_OK) {
		*what = "sessionResumption";
		rc = api->options_set_long(options, CVSSL_OPT_SESSION_RESUMPTION, resumption);
	}
	/* A library without warnings knows neither option: it warns of nothing
	 * and logs no keys. */
	if (api->reply_warning_count == NULL) {
		return rc;
	}
	if (rc == CVSSL_OK) {
		*what = "expiryWarningDays";
		rc = api->options_set_long(options, CVSSL_OPT_EXPIRY_WARNING_DAYS,
			(long) (expiry_days >= 0 ? expiry_days : FIRSTMOD_G(expiry_warning_days)));
	}
	if (rc == CVSSL_OK && firstmod_keylog_on()) {
		*what = "cvssl.keylog_file";
		rc = api->options_set_string(options, CVSSL_OPT_KEYLOG_FILE, FIRSTMOD_G(keylog_file));
	}
	/* A library without keys by URI would refuse the option; it has no use
	 * for it either (Credentials::fromUri() says so). */
	if (rc == CVSSL_OK && FIRSTMOD_G(openssl_conf) != NULL && FIRSTMOD_G(openssl_conf)[0] != '\0'
		&& firstmod_has_key_uri(api)) {
		*what = "cvssl.openssl_conf";
		rc = api->options_set_string(options, CVSSL_OPT_OPENSSL_CONF, FIRSTMOD_G(openssl_conf));
	}
	return rc;
}
/* }}} */

/* {{{ firstmod_revocation_on */
bool firstmod_revocation_on(void)
{
	return (FIRSTMOD_G(crl_file) != NULL && FIRSTMOD_G(crl_file)[0] != '\0')
		|| FIRSTMOD_G(crl_check) != CVSSL_CRL_CHECK_OFF || FIRSTMOD_G(ocsp) != CVSSL_OCSP_OFF;
}
/* }}} */

/* {{{ firstmod_has_key_uri */
bool firstmod_has_key_uri(const firstmod_api *api)
{
	return api->version_num != NULL && api->version_num() >= FIRSTMOD_KEY_URI_VERSION;
}
/* }}} */

/* {{{ firstmod_keylog_on */
bool firstmod_keylog_on(void)
{
	return FIRSTMOD_G(keylog_file) != NULL && FIRSTMOD_G(keylog_file)[0] != '\0';
}
/* }}} */

/* {{{ firstmod_timeout_ms
 * The exchange's time limit in milliseconds, taken from PHP's own
 * default_socket_timeout (whole seconds) so that an exchange is limited like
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

/* {{{ firstmod_failure_make */
void firstmod_failure_make(cvssl_failure *failure, int code, int phase, const char *message)
{
	size_t room = sizeof(failure->legacy_text) - 1 - (sizeof(FIRSTMOD_ERROR_OPEN) - 1)
		- (sizeof(FIRSTMOD_ERROR_CLOSE) - 1);

	/* All zero: nothing sent, no partial reply. */
	memset(failure, 0, sizeof(*failure));
	failure->size = sizeof(*failure);
	failure->code = code;
	failure->phase = phase;
	failure->tls_alert = -1;
	failure->request_sent = CVSSL_REQUEST_NONE;
	snprintf(failure->message, sizeof(failure->message), "%s", message);
	/* Cut if need be so that the closing tag always fits. */
	snprintf(failure->legacy_text, sizeof(failure->legacy_text),
		FIRSTMOD_ERROR_OPEN "%.*s" FIRSTMOD_ERROR_CLOSE, (int) room, message);
}
/* }}} */

/* {{{ firstmod_load_failure
 * The record of a library that cannot be loaded: our own code, the phase
 * Load, the loader's message, and as legacy text the one send_stg() returns
 * for it. */
void firstmod_load_failure(cvssl_failure *failure, const char *msg)
{
	if (msg == NULL || *msg == '\0') {
		msg = "unknown dynamic loader error";
	}
	firstmod_failure_make(failure, FIRSTMOD_E_LOAD_FAILED, CVSSL_PHASE_LOAD, msg);
}
/* }}} */

/* {{{ firstmod_failure_delivery
 * cvssl_version_num() came with the delivery fields: a library without it
 * leaves them zero, which would say "nothing sent" of a failure after the
 * request went out. Such a record gets what its phase tells: writing may
 * have sent a part, reading and the reply come after all of it was sent. */
void firstmod_failure_delivery(const firstmod_api *api, cvssl_failure *failure)
{
	if (api->version_num != NULL) {
		return;
	}
	failure->partial_reply = NULL;
	failure->partial_reply_len = 0;
	switch (failure->phase) {
	case CVSSL_PHASE_WRITE:
		failure->request_sent = CVSSL_REQUEST_PARTIAL;
		failure->may_have_arrived = 1;
		break;
	case CVSSL_PHASE_READ:
	case CVSSL_PHASE_REPLY:
		failure->request_sent = CVSSL_REQUEST_ALL;
		failure->may_have_arrived = 1;
		break;
	default:
		failure->request_sent = CVSSL_REQUEST_NONE;
		failure->may_have_arrived = 0;
		break;
	}
}
/* }}} */

/* {{{ firstmod_is_pem */
bool firstmod_is_pem(const char *text, size_t len)
{
	static const char marker[] = "-----BEGIN ";

	return php_memnstr(text, marker, sizeof(marker) - 1, text + len) != NULL;
}
/* }}} */

/* {{{ firstmod_text_problem */
const char *firstmod_text_problem(const zend_string *text, bool path)
{
	if (ZSTR_LEN(text) == 0) {
		return "must not be empty";
	}
	if (memchr(ZSTR_VAL(text), '\0', ZSTR_LEN(text)) != NULL) {
		return "must not contain any null bytes";
	}
	if (path && firstmod_is_pem(ZSTR_VAL(text), ZSTR_LEN(text))) {
		return "must be a path, but PEM text was given where a path was expected";
	}
	return NULL;
}
/* }}} */

/* {{{ firstmod_check_text */
bool firstmod_check_text(const zend_string *text, uint32_t arg, bool path)
{
	const char *problem = text != NULL ? firstmod_text_problem(text, path) : NULL;

	if (problem != NULL) {
		zend_argument_value_error(arg, "%s", problem);
		return false;
	}
	return true;
}
/* }}} */
