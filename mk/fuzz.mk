# Robustness: coverage-guided fuzzing inside the real host, and hostile
# captures through the host's programs.
#
#   make fuzz [FUZZ_TIME=300] [FUZZ_JOBS=N]    libFuzzer on the dissection engine with the plugin
#   make fuzz-smoke                            the same for about 60 s; fails on any finding
#   make fuzz-captures [FUZZ_TIME=300]         hostile captures through tshark (plain, ASan, valgrind)
#   make fuzz-captures-smoke                   the same, short: a fixed set of seeds, so that
#                                              a run fails only where the previous one would
#                                              (but for randpkt's capture: randpkt takes no seed)
#
# Findings of libFuzzer land in build-fuzz/findings/, failing captures in
# build-fuzz/failing-*; the campaign prints the first failing frame of each.
# A failure that the host shows without the plugin too does not fail the
# campaign: it is printed as a known host fault (tools/dorvtools/host_faults.py) or as a
# NEW HOST FAULT, whose frames land in build-fuzz/host-fault-*.

TARGETS += fuzz fuzz-smoke fuzz-captures fuzz-captures-smoke
HELP_fuzz := [FUZZ_TIME=300] [FUZZ_JOBS=N, default JOBS]: libFuzzer on the host's dissection engine with the plugin
HELP_fuzz-smoke := the same for about a minute; fails on any finding
HELP_fuzz-captures := [FUZZ_TIME=300]: hostile captures through tshark (plain, ASan, valgrind)
HELP_fuzz-captures-smoke := the same, short, on a fixed set of seeds
PASS_VARS += FUZZ_TIME FUZZ_JOBS FUZZ_COUNT

FUZZ_TIME ?= 300
# Workers of libFuzzer and of the capture campaign: JOBS by default.
FUZZ_JOBS ?= $(JOBS)
FUZZ_COUNT ?= 20000
$(call count,FUZZ_TIME,seconds)
$(call count,FUZZ_JOBS,workers)
$(call count,FUZZ_COUNT,datagrams)
FUZZ_BUILD := build-fuzz

ifeq ($(NATIVE),yes)

FUZZER := $(FUZZ_BUILD)/fuzz/fuzz_dorv
FUZZ_ENV := FUZZ_DORV_CONFIG_DIR=$(call quote,$(CURDIR)/$(FUZZ_BUILD)/config) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_FLAGS := -dict=$(call quote,$(CURDIR)/fuzz/dorv.dict) -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix=$(call quote,$(CURDIR)/$(FUZZ_BUILD)/findings/)

# Builds the harness with the plugin's code in it, as CMake describes it
# (fuzz/CMakeLists.txt, from the sources and settings of dorv/CMakeLists.txt);
# CMake tracks what to rebuild.
define build-fuzzer
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DDORV_FUZZ=ON -DDORV_WERROR=$(call quote,$(WERROR)) >/dev/null
	cmake --build $(FUZZ_BUILD) --target fuzz_dorv --parallel $(call quote,$(JOBS))
endef

$(FUZZ_BUILD)/seeds: tools/fuzzcap.py $(wildcard tools/dorvtools/*.py)
	rm -rf $@ && python3 tools/fuzzcap.py seeds $@

# Runs libFuzzer with FUZZ_JOBS workers for FUZZ_TIME seconds on a corpus
# kept in build-fuzz/corpus; prints executions, coverage and findings.
define run-fuzzer
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/findings $(FUZZ_BUILD)/logs $(FUZZ_BUILD)/config
	@rm -f $(FUZZ_BUILD)/logs/fuzz-*.log && touch $(FUZZ_BUILD)/logs/started
	@echo $(call quote,libFuzzer: $(2) workers for $(1) s (logs in $(FUZZ_BUILD)/logs))
	@cd $(FUZZ_BUILD)/logs && $(FUZZ_ENV) $(call quote,$(CURDIR)/$(FUZZER)) $(FUZZ_FLAGS) \
	    -max_total_time=$(call quote,$(1)) -jobs=$(call quote,$(2)) -workers=$(call quote,$(2)) \
	    $(call quote,$(CURDIR)/$(FUZZ_BUILD)/corpus) $(call quote,$(CURDIR)/$(FUZZ_BUILD)/seeds) >/dev/null 2>&1 || true
	@python3 fuzz/report.py $(FUZZ_BUILD)
endef

fuzz: $(FUZZ_BUILD)/seeds
	$(build-fuzzer)
	$(call run-fuzzer,$(FUZZ_TIME),$(FUZZ_JOBS))

fuzz-smoke: $(FUZZ_BUILD)/seeds
	$(build-fuzzer)
	$(call run-fuzzer,55,$(FUZZ_JOBS))

fuzz-captures: build
	cmake -S . -B build-asan -DDORV_SANITIZE=ON >/dev/null && cmake --build build-asan --parallel $(call quote,$(JOBS))
	python3 fuzz/campaign.py --mode plain --time $(call quote,$(FUZZ_TIME)) --jobs $(call quote,$(FUZZ_JOBS)) --count $(call quote,$(FUZZ_COUNT))
	python3 fuzz/campaign.py --mode asan --time $$(( 10#$(FUZZ_TIME) / 2 )) --jobs $(call quote,$(FUZZ_JOBS)) --count $(call quote,$(FUZZ_COUNT)) --first-seed 100001
	python3 fuzz/campaign.py --mode valgrind --rounds 1 --jobs 1 --count 2000 --first-seed 200001

fuzz-captures-smoke: build
	cmake -S . -B build-asan -DDORV_SANITIZE=ON >/dev/null && cmake --build build-asan --parallel $(call quote,$(JOBS))
	python3 fuzz/campaign.py --mode plain --rounds 15 --jobs $(call quote,$(FUZZ_JOBS)) --count 5000
	python3 fuzz/campaign.py --mode asan --rounds 8 --jobs $(call quote,$(FUZZ_JOBS)) --count 5000 --first-seed 100001
	python3 fuzz/campaign.py --mode valgrind --rounds 1 --jobs 1 --count 300 --first-seed 200001

endif
