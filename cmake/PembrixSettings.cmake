# Where an installation keeps its hit logs, and the sample settings file
# that names them. Used when installing from source (counter/CMakeLists.txt,
# at install time, when the prefix is known) and for the Debian package
# (cmake/PembrixPackage.cmake, prefix /usr).

# The data directory for `prefix`: `data_dir` itself when absolute; under /
# for the prefixes /usr and / (/var/lib/pembrix, as Debian has it); under the
# prefix otherwise.
function(pembrix_data_directory out prefix data_dir)
  if(IS_ABSOLUTE "${data_dir}")
    set(${out} "${data_dir}" PARENT_SCOPE)
  elseif(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
    set(${out} "/${data_dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${data_dir}" PARENT_SCOPE)
  endif()
endfunction()

# The text of the sample settings file `sample` with its datpath line naming
# `data_dir` (a datpath line is added when there is none).
function(pembrix_sample_settings out sample data_dir)
  file(READ "${sample}" text)
  # Keys are matched without regard to case, so is the one replaced here.
  set(datpath_line "(^|\n)[Dd][Aa][Tt][Pp][Aa][Tt][Hh]=[^\r\n]*")
  if(text MATCHES "${datpath_line}")
    string(REGEX REPLACE "${datpath_line}" "\\1datpath=${data_dir}/" text "${text}")
  else()
    string(APPEND text "datpath=${data_dir}/\n")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
