# Running the test suite, for ./test.  Sourced after common.sh.

# run_tests BUILD: every test of BUILD, with CTest; then the reason of
# each test or case that was skipped, which CTest's summary leaves out.
# Fails when a test failed, or none passed: a run that skipped them all
# checked nothing.
run_tests() {
	{
		ctest --test-dir "$1" --output-on-failure --no-tests=error
		echo $? >"$1/ctest.status"
	} | tee "$1/ctest.out"
	run_tests_status=$(cat "$1/ctest.status")
	awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
		/^SKIPPED / { sub(/^SKIPPED /, ""); print test " skipped " $0 }' \
		"$1/Testing/Temporary/LastTest.log" 2>/dev/null |
		while IFS= read -r run_tests_skip; do
			say "$run_tests_skip"
		done
	if [ "$run_tests_status" -eq 0 ] && ! grep -q ' Passed ' "$1/ctest.out"; then
		say "no test passed: every one was skipped"
		return 1
	fi
	return "$run_tests_status"
}
