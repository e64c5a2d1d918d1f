# make lint: what the code is held to beyond the tests.  tools/lint runs
# flake8 (with pyflakes) on every Python file and shellcheck on every shell
# script; then the plugin, the test harnesses (g++) and the fuzz harness
# (clang++, with the plugin's code) are built with -DDORV_WERROR=ON, each
# in a folder of its own (build-lint, build-lint-fuzz), so that a warning
# of either compiler fails.  The settings are in .flake8 and .editorconfig.
TARGETS += lint
HELP_lint := flake8 on the Python files, shellcheck on the shell scripts, and the C++ builds with warnings as errors

ifeq ($(NATIVE),yes)

# CMake's own makes get none of this make's settings (see build).
LINT_CMAKE := env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL cmake

lint:
	tools/lint
	$(LINT_CMAKE) -S . -B build-lint -DDORV_WERROR=ON >/dev/null
	$(LINT_CMAKE) --build build-lint --target dorv follow_filters conversation_table --parallel $(call quote,$(JOBS))
	$(LINT_CMAKE) -S . -B build-lint-fuzz -DCMAKE_CXX_COMPILER=clang++ -DDORV_FUZZ=ON -DDORV_WERROR=ON >/dev/null
	$(LINT_CMAKE) --build build-lint-fuzz --target fuzz_dorv --parallel $(call quote,$(JOBS))
	@echo "lint: clean"

endif
