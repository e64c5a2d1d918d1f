# Run by CPack after it has built the Debian package (CPACK_POST_BUILD_SCRIPTS).
# CPack's Installed-Size adds up the size of every entry it stages, folders
# included, so each of the package's dozen folders counts 4 KiB and a 24 KiB
# module becomes a 73 KiB package.  This rewrites the field the way
# dpkg-gencontrol counts: every file in KiB rounded up, every folder 1 KiB.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    set(unpacked "${deb}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${unpacked}" "${unpacked}/*")
    set(kib 0)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        endif()
        if(IS_DIRECTORY "${unpacked}/${entry}" OR IS_SYMLINK "${unpacked}/${entry}")
            math(EXPR kib "${kib} + 1")
        else()
            file(SIZE "${unpacked}/${entry}" bytes)
            math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${unpacked}/DEBIAN/control" control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
    file(WRITE "${unpacked}/DEBIAN/control" "${control}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${unpacked}" "${deb}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${unpacked}")
endforeach()
