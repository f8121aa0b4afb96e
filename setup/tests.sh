# shellcheck shell=sh
# Running the test suite.  Sourced by ./test.

# run_tests BUILD [NAME...]: every test of BUILD, or those named, with
# CTest; then, for each test that pytest ran, pytest's own count of its
# cases (passed, skipped, deselected), so that a run that picked some says
# so; and the reason of each test or case that was skipped, which CTest's
# summary leaves out.  Fails when a test failed, or none passed: a run that
# skipped them all checked nothing; and with 2, saying so, where a NAME is
# no test of BUILD.
run_tests() {
	run_tests_build=$1
	shift
	run_tests_known=$(ctest --test-dir "$run_tests_build" -N | awk '$1 == "Test" && $2 ~ /^#/ { print $3 }')
	run_tests_only=
	for run_tests_name; do
		if ! printf '%s\n' "$run_tests_known" | grep -qx -- "$run_tests_name"; then
			say "no test is named $run_tests_name; the tests are: $(printf '%s' "$run_tests_known" | tr '\n' ' ')"
			return 2
		fi
		run_tests_only="$run_tests_only${run_tests_only:+|}$run_tests_name"
	done
	set -- --output-on-failure --no-tests=error
	[ -z "$run_tests_only" ] || set -- "$@" -R "^($run_tests_only)\$"
	{
		ctest --test-dir "$run_tests_build" "$@"
		echo $? >"$run_tests_build/ctest.status"
	} | tee "$run_tests_build/ctest.out"
	run_tests_status=$(cat "$run_tests_build/ctest.status")
	awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
		/^=* ?[0-9]+ (passed|failed|skipped|deselected|error)/ && / in [0-9.]+s/ {
			gsub(/^=+ | =+$/, ""); counted[++n] = test ": " $0
		}
		/^SKIPPED / { sub(/^SKIPPED /, ""); skipped[++m] = test " skipped " $0 }
		END {
			for (i = 1; i <= n; i++) print counted[i]
			for (i = 1; i <= m; i++) print skipped[i]
		}' \
		"$run_tests_build/Testing/Temporary/LastTest.log" 2>/dev/null |
		while IFS= read -r run_tests_line; do
			say "$run_tests_line"
		done
	if [ "$run_tests_status" -eq 0 ] && ! grep -q ' Passed ' "$run_tests_build/ctest.out"; then
		say "no test passed: every one was skipped"
		return 1
	fi
	return "$run_tests_status"
}
