# make docs: regenerate the field reference docs/fields.md from the host's
# registry with the plugin of the build tree loaded.
TARGETS += docs
HELP_docs := regenerate the field reference docs/fields.md from the host's registry

ifeq ($(NATIVE),yes)
docs: build
	tools/gen-fields-doc
endif
