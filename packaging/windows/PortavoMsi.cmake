# Makes the Windows Installer package from the tree CPack staged: cpack's
# External generator runs this script (CPACK_EXTERNAL_PACKAGE_SCRIPT, see
# cmake/PortavoPackageWindows.cmake) with the CPack settings and the staged
# tree in CPACK_TEMPORARY_DIRECTORY, and copies the package it names in
# CPACK_EXTERNAL_BUILT_PACKAGES beside the others:
#
#   <CPACK_PACKAGE_FILE_NAME>.msi
#
# The package description is packaging/windows/Portavo.wxs.in with the
# tree's folders and files filled in, one component for each file; when the
# tree holds bin/portavo.exe it registers and unregisters the server with
# deferred actions (the template says how). wixl compiles it; msibuild
# (msitools) then marks the two actions that undo a registration or an
# unregistration as rollback actions, which wixl cannot write.

cmake_minimum_required(VERSION 3.19)

foreach(needed CPACK_PORTAVO_WIXL CPACK_PORTAVO_MSIBUILD CPACK_PORTAVO_MSI_TEMPLATE
               CPACK_PORTAVO_MSI_UPGRADE_CODE CPACK_TEMPORARY_DIRECTORY
               CPACK_TOPLEVEL_DIRECTORY CPACK_PACKAGE_FILE_NAME CPACK_PACKAGE_VERSION)
  if(NOT DEFINED ${needed} OR "${${needed}}" STREQUAL "")
    message(FATAL_ERROR "PortavoMsi.cmake: ${needed} is not set")
  endif()
endforeach()

set(tree "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# An identifier of the description for a path: letters, digits, "_" and "."
# only, behind a prefix that starts it with a letter.
function(_portavo_msi_id prefix path out)
  string(MAKE_C_IDENTIFIER "${path}" id)
  set(${out} "${prefix}_${id}" PARENT_SCOPE)
endfunction()

function(_portavo_xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "PortavoMsi.cmake: the staged tree ${tree} holds no file")
endif()

# The folders, each with its files, and the folders below it.
set(folders "")
foreach(file IN LISTS files)
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND "files_in:${folder}" "${file}")
  while(NOT folder STREQUAL "")
    list(APPEND folders "${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders)
foreach(folder IN LISTS folders)
  get_filename_component(parent "${folder}" DIRECTORY)
  list(APPEND "folders_in:${parent}" "${folder}")
endforeach()

set(ids "")
set(component_refs "")

# The <Component> of each file of a folder and the <Directory> of each
# folder below it, nested, at an indentation.
function(_portavo_msi_folder folder indent out)
  set(xml "")
  foreach(file IN LISTS "files_in:${folder}")
    _portavo_msi_id(file "${file}" file_id)
    _portavo_msi_id(component "${file}" component_id)
    if(file_id IN_LIST ids)
      message(FATAL_ERROR "PortavoMsi.cmake: two files of the tree make the identifier ${file_id}")
    endif()
    list(APPEND ids "${file_id}")
    list(APPEND component_refs "${component_id}")
    get_filename_component(name "${file}" NAME)
    _portavo_xml_escape("${name}" name)
    # Relative to the tree, where wixl runs: it takes no absolute source.
    _portavo_xml_escape("${file}" source)
    # Guid="*": wixl derives the component's code from its key path, the
    # same for every version.
    string(APPEND xml
      "${indent}<Component Id=\"${component_id}\" Guid=\"*\" Win64=\"yes\">\n"
      "${indent}  <File Id=\"${file_id}\" Name=\"${name}\" Source=\"${source}\" KeyPath=\"yes\"/>\n"
      "${indent}</Component>\n")
  endforeach()
  foreach(below IN LISTS "folders_in:${folder}")
    _portavo_msi_id(folder "${below}" folder_id)
    get_filename_component(name "${below}" NAME)
    _portavo_xml_escape("${name}" name)
    _portavo_msi_folder("${below}" "${indent}  " inner)
    string(APPEND xml
      "${indent}<Directory Id=\"${folder_id}\" Name=\"${name}\">\n"
      "${inner}"
      "${indent}</Directory>\n")
  endforeach()
  set(${out} "${xml}" PARENT_SCOPE)
  set(ids "${ids}" PARENT_SCOPE)
  set(component_refs "${component_refs}" PARENT_SCOPE)
endfunction()

set(indent "          ")
# The installation folder is a component of its own, so that the uninstall
# removes the folder itself as well; its key path is the value that
# remembers where the folder is (the template's INSTALLDIR searches it).
set(PORTAVO_MSI_DIRECTORIES
  "${indent}<Component Id=\"InstallationFolder\" Guid=\"3F0C6E1B-8C2D-4E57-A2F4-7B1D9E5C4A60\" Win64=\"yes\">\n"
  "${indent}  <RegistryValue Root=\"HKLM\" Key=\"Software\\Portavo\" Name=\"InstallDir\" Type=\"string\" Value=\"[INSTALLDIR]\" KeyPath=\"yes\"/>\n"
  "${indent}  <CreateFolder/>\n"
  "${indent}  <RemoveFolder Id=\"RemoveInstallationFolder\" On=\"uninstall\"/>\n"
  "${indent}</Component>\n")
string(JOIN "" PORTAVO_MSI_DIRECTORIES ${PORTAVO_MSI_DIRECTORIES})
_portavo_msi_folder("" "${indent}" folder_xml)
string(APPEND PORTAVO_MSI_DIRECTORIES "${folder_xml}")
list(PREPEND component_refs InstallationFolder)
set(PORTAVO_MSI_COMPONENT_REFS "")
foreach(component_id IN LISTS component_refs)
  string(APPEND PORTAVO_MSI_COMPONENT_REFS "      <ComponentRef Id=\"${component_id}\"/>\n")
endforeach()

# The registration of the automation server, when the tree has it. The
# actions run in the installer's script between InstallInitialize (1500)
# and InstallFinalize (6600), at fixed places: wixl's ordering of Before and
# After does not keep them there.
#   3480  the rollback of 3490: /RegServer again
#   3490  /UnregServer, on uninstall, while the program is still there
#         (RemoveFiles is 3500)
#   4010  the rollback of 4020: /UnregServer, for a registration that
#         stopped half-way (InstallFiles is 4000); Windows runs it before
#         it takes the files back, Wine 8 after, when it can no longer
#         start the program
#   4020  /RegServer, once the files are in place; a failure fails the
#         install, which rolls back
set(PORTAVO_MSI_REGISTRATION "")
set(rollback_actions "")
set(server bin/portavo.exe)
if(server IN_LIST files)
  _portavo_msi_id(file "${server}" server_id)
  set(rollback_actions RegisterServerOnRollback UnregisterServerOnRollback)
  set(action_attributes "FileKey=\"${server_id}\" Execute=\"deferred\" Impersonate=\"no\"")
  string(CONCAT PORTAVO_MSI_REGISTRATION
    "    <CustomAction Id=\"RegisterServerOnRollback\" ${action_attributes} ExeCommand=\"/RegServer\" Return=\"ignore\"/>\n"
    "    <CustomAction Id=\"UnregisterServer\" ${action_attributes} ExeCommand=\"/UnregServer\" Return=\"check\"/>\n"
    "    <CustomAction Id=\"UnregisterServerOnRollback\" ${action_attributes} ExeCommand=\"/UnregServer\" Return=\"ignore\"/>\n"
    "    <CustomAction Id=\"RegisterServer\" ${action_attributes} ExeCommand=\"/RegServer\" Return=\"check\"/>\n"
    "    <InstallExecuteSequence>\n"
    "      <Custom Action=\"RegisterServerOnRollback\" Sequence=\"3480\">REMOVE=\"ALL\"</Custom>\n"
    "      <Custom Action=\"UnregisterServer\" Sequence=\"3490\">REMOVE=\"ALL\"</Custom>\n"
    "      <Custom Action=\"UnregisterServerOnRollback\" Sequence=\"4010\">NOT REMOVE=\"ALL\"</Custom>\n"
    "      <Custom Action=\"RegisterServer\" Sequence=\"4020\">NOT REMOVE=\"ALL\"</Custom>\n"
    "    </InstallExecuteSequence>\n")
endif()

# One product for each version: its code is made from the upgrade code and
# the version, so that two builds of one version are the same product.
string(UUID PORTAVO_MSI_PRODUCT_CODE NAMESPACE "${CPACK_PORTAVO_MSI_UPGRADE_CODE}"
       NAME "${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)
set(PORTAVO_MSI_UPGRADE_CODE "${CPACK_PORTAVO_MSI_UPGRADE_CODE}")
foreach(setting CPACK_PACKAGE_NAME CPACK_PACKAGE_VENDOR CPACK_PACKAGE_DESCRIPTION_SUMMARY
                CPACK_PACKAGE_INSTALL_DIRECTORY)
  _portavo_xml_escape("${${setting}}" ${setting})
endforeach()

set(description "${work}/${CPACK_PACKAGE_FILE_NAME}.wxs")
set(package "${work}/${CPACK_PACKAGE_FILE_NAME}.msi")
configure_file("${CPACK_PORTAVO_MSI_TEMPLATE}" "${description}" @ONLY)

execute_process(
  COMMAND "${CPACK_PORTAVO_WIXL}" -a x64 -o "${package}" "${description}"
  WORKING_DIRECTORY "${tree}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
# wixl reports some faults of a description as warnings and still writes a
# package: any message fails it here.
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "wixl failed on ${description} (${status}):\n${output}")
endif()

# Custom action types: 18 (a program among the installed files) + 0x400
# (in the installer's script) + 0x800 (not impersonated) + 0x40 (its exit
# code ignored), and + 0x100 for a rollback action.
foreach(action IN LISTS rollback_actions)
  execute_process(
    COMMAND "${CPACK_PORTAVO_MSIBUILD}" "${package}" -q
            "UPDATE `CustomAction` SET `Type` = 3410 WHERE `Action` = '${action}'"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "msibuild could not make ${action} a rollback action (${status}):\n${output}")
  endif()
endforeach()

set(CPACK_EXTERNAL_BUILT_PACKAGES "${package}")
