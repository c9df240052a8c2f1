# The public headers of the libraries, as other programs include them:
# <pembrix/cgi/form_input.h>, <pembrix/util/date_time.h>,
# <pembrix/platform/std_output.h>.
#
# Pembrix's own code includes them by their folder in the source tree
# ("cgi/form_input.h"). Each public header is copied, unchanged, into
# ${PEMBRIX_INCLUDE_TREE}/pembrix/<folder>/, the tree that `cmake --install`
# installs and that the tests of the C surface compile against, so that what
# is tested is what is installed. That works because a public header includes
# only its siblings, by their bare name ("entry_list.h"), which a compiler
# looks up beside the including file first: the same text resolves in the
# source tree and in the installed one. Internal headers (util/ascii.h,
# util/text_cut.h, the rest of platform/) are not copied: they are C++, and
# no promise of the libraries.

# Copies the headers (names relative to the calling folder) into the tree
# under pembrix/<folder>/ and records them in the global property
# PEMBRIX_PUBLIC_HEADERS as pembrix/<folder>/<name>.
function(pembrix_public_headers folder)
  foreach(header IN LISTS ARGN)
    # configure_file copies again whenever the source changes.
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${header} ${PEMBRIX_INCLUDE_TREE}/pembrix/${folder}/${header} COPYONLY)
    set_property(GLOBAL APPEND PROPERTY PEMBRIX_PUBLIC_HEADERS pembrix/${folder}/${header})
  endforeach()
endfunction()

set_property(GLOBAL APPEND PROPERTY PEMBRIX_PUBLIC_HEADERS pembrix/version.h)
