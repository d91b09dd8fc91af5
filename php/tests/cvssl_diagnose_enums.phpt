--TEST--
Cvssl\FindingCode and Cvssl\Severity: one case per value of cvssl.h, named after it, with its value
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif();
if (!is_file((string) getenv('CV_CVSSL_HEADER'))) die('skip CV_CVSSL_HEADER does not name cvssl.h'); ?>
--FILE--
<?php
/* The enumerators of one C enum of the header, as PascalCase name => value:
 * CVSSL_FINDING_TLS13_ACCEPTED = 300 is Tls13Accepted => 300. */
function c_enum(string $header, string $type, string $prefix): array
{
	preg_match('~typedef enum ' . $type . ' \{(.*?)\} ' . $type . ';~s', $header, $body);
	preg_match_all('~\b' . $prefix . '([A-Z0-9_]+) = (\d+)~', $body[1] ?? '', $m, PREG_SET_ORDER);
	$cases = [];
	foreach ($m as [, $name, $value]) {
		$cases[str_replace(' ', '', ucwords(strtolower(str_replace('_', ' ', $name))))] = (int) $value;
	}
	return $cases;
}

function php_enum(string $class): array
{
	$cases = [];
	foreach ($class::cases() as $case) {
		$cases[$case->name] = $case->value;
	}
	return $cases;
}

$header = file_get_contents(getenv('CV_CVSSL_HEADER'));
foreach ([
	[Cvssl\FindingCode::class, 'cvssl_finding_code', 'CVSSL_FINDING_', ['Unknown' => 0]],
	[Cvssl\Severity::class, 'cvssl_severity', 'CVSSL_SEVERITY_', []],
] as [$class, $type, $prefix, $own]) {
	$c = c_enum($header, $type, $prefix);
	$php = php_enum($class);
	echo $class, ': ', count($c), " in C\n";
	var_dump(array_diff_assoc($c, $php), array_diff_assoc($php, $c + $own));
}
?>
--EXPECTF--
Cvssl\FindingCode: %d in C
array(0) {
}
array(0) {
}
Cvssl\Severity: 4 in C
array(0) {
}
array(0) {
}
