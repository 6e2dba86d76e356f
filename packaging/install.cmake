# Installing the product as Debian installs Apache modules, and its Debian packages.
# Included last by the top-level CMakeLists.txt, so every deliverable target is known here. The
# Apache host module is installed when this build has it (a sanitizer build, or one without
# OSTRA_BUILD_E2E, has none); everything else always is.
#
#   cmake --build build && cmake --install build     into the system (as root), prefix /usr/local
#   bash scripts/package.sh                          the .deb files in build-package/packages/
#
# Layout (prefix /usr in the packages):
#   <prefix>/lib/ostragate/Ostragate.so              the filter module          (component product)
#   <prefix>/lib/ostragate/Ostrapanel                the configuration program  (panel)
#   <prefix>/lib/ostragate/config.xml -> /etc/ostragate/config.xml                 (product)
#   $(apxs -q LIBEXECDIR)/mod_isapi_filter.so        the Apache host module     (product)
#   /etc/apache2/mods-available/isapi_filter.load, isapi_filter.conf            (product)
#   /usr/lib/nginx/modules/ngx_http_isapi_filter_module.so  the nginx host module (product)
#   /usr/share/nginx/modules-available/mod-http-isapi-filter.conf  its load_module line
#   /etc/nginx/sites-available/ostragate             an example site for nginx  (product)
#   <prefix>/share/applications, share/polkit-1/actions: the program's desktop entry and
#                                                    polkit action              (panel)
#   <prefix>/lib/ostragate/ostractl                  the command-line program   (product)
#   <prefix>/sbin/ostractl -> ../lib/ostragate/ostractl, its manual page ostractl(8) and its
#   bash completion                                                             (product)
#   <prefix>/lib/ostragate/login/                    the sample login pages     (samples)
#   /etc/apache2/conf-available/ostragate-samples.conf                          (samples)
#   <prefix>/lib/ostragate/ostra-signin              the sign-in service        (signin)
#   /usr/lib/systemd/system/ostra-signin.service, /etc/init.d/ostra-signin: its unit and its
#                                                    init script for machines without systemd
#   /etc/pam.d/ostragate                             its PAM service (SigninPamService)
#   /etc/apache2/conf-available/ostragate-signin.conf  the login pages sent to it, for Apache
#   /etc/nginx/snippets/ostragate-signin.conf        ... and for nginx (server block)
#   /etc/logrotate.d/ostra-signin                    its log without systemd
#
# Both deliverables look for config.xml in the directory of their own file, and they must share
# it; Debian wants configuration under /etc. The link gives both: the program files stay in
# /usr/lib (read-only, replaced by upgrades), the file the administrator edits and backs up lives
# in /etc/ostragate. Saving replaces the file the link names and keeps the link.
include_guard(GLOBAL)

set(OSTRA_PRODUCT_VERSION ${PROJECT_VERSION})
set(OSTRA_CONFIG_DIR /etc/ostragate)
set(OSTRA_APACHE_CONF_DIR /etc/apache2)
# The group of config.xml and its directory: the sign-in service's, which reads the secret; not
# the web server's, whose user every CGI or PHP program of the server runs as.
set(OSTRA_CONFIG_GROUP ostra-signin)
set(here ${CMAKE_CURRENT_LIST_DIR})
set(staging ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${staging})

# The deliverables as one target, so that a package build compiles only what it installs.
add_custom_target(ostra_installed)
# `cmake --install` and cpack install what is built; they must not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(lib_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(exe_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Writes a template with the install-time prefix filled in (@PKGLIBDIR@, @CONFIG_DIR@) and
# installs it into an absolute directory (DESTDIR applies), under the template's name without
# ".in" or under RENAME, with the permissions of PERMISSIONS (default: lib_mode).
function(ostra_install_template template destination component)
  cmake_parse_arguments(arg "" "RENAME" "PERMISSIONS" ${ARGN})
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  if(arg_RENAME)
    set(name ${arg_RENAME})
  endif()
  if(NOT arg_PERMISSIONS)
    set(arg_PERMISSIONS ${lib_mode})
  endif()
  install(CODE "
    set(PKGLIBDIR \"\${CMAKE_INSTALL_PREFIX}/lib/ostragate\")
    set(CONFIG_DIR \"${OSTRA_CONFIG_DIR}\")
    configure_file(\"${template}\" \"${staging}/${component}/${name}\" @ONLY)
    file(INSTALL \"${staging}/${component}/${name}\" DESTINATION \"${destination}\"
         FILE_PERMISSIONS ${arg_PERMISSIONS})
    " COMPONENT ${component})
endfunction()

# Strips a program installed under another name than its target's (install(TARGETS) cannot
# rename), as the strip of `cmake --install --strip` and of the packages does for the others.
function(ostra_install_program target destination name component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} RENAME ${name}
          COMPONENT ${component})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    " COMPONENT ${component})
endfunction()

# --- the product ---------------------------------------------------------------------------------
install(TARGETS Ostragate LIBRARY DESTINATION lib/ostragate PERMISSIONS ${lib_mode}
        COMPONENT product)
add_dependencies(ostra_installed Ostragate)
# --- the configuration program: a component of its own, so that the server's needs no Qt -------
install(TARGETS Ostrapanel RUNTIME DESTINATION lib/ostragate PERMISSIONS ${exe_mode}
        COMPONENT panel)
add_dependencies(ostra_installed Ostrapanel)
# Its desktop entry and polkit action, from templates with @PKGLIBDIR@ (the installed program's
# directory) filled in.
ostra_install_template(${CMAKE_SOURCE_DIR}/configtool/data/ostrapanel.desktop.in
                       "\${CMAKE_INSTALL_PREFIX}/share/applications" panel)
ostra_install_template(${CMAKE_SOURCE_DIR}/configtool/data/org.ostragate.ostrapanel.policy.in
                       "\${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions" panel)

# config.xml: a link from the deliverables' directory to /etc/ostragate. A config.xml that an
# earlier installation by hand left there as a file is kept (with a warning), never replaced.
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/ostragate/config.xml\")
  if(EXISTS \"\${link}\" AND NOT IS_SYMLINK \"\${link}\")
    message(WARNING \"\${link} is a file, not a link to ${OSTRA_CONFIG_DIR}/config.xml: kept\")
  else()
    message(STATUS \"Installing: \${link} -> ${OSTRA_CONFIG_DIR}/config.xml\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/ostragate\")
    file(CREATE_LINK \"${OSTRA_CONFIG_DIR}/config.xml\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  endif()
  # Installed straight into the system: the directory of config.xml and its group, as the
  # package's postinst makes them (see packaging/debian/ostragate.postinst). A package build
  # (DESTDIR) leaves that to the postinst.
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT EXISTS \"${OSTRA_CONFIG_DIR}\")
    execute_process(COMMAND addgroup --system --quiet ${OSTRA_CONFIG_GROUP})
    file(MAKE_DIRECTORY \"${OSTRA_CONFIG_DIR}\")
    execute_process(COMMAND chown root:${OSTRA_CONFIG_GROUP} \"${OSTRA_CONFIG_DIR}\")
    execute_process(COMMAND chmod 2750 \"${OSTRA_CONFIG_DIR}\")
  endif()
  # And its first config.xml, as the postinst writes it: the user name in X-User, sign-out under
  # the sample site's /exchange/logout. One that exists is never touched.
  set(config \"${OSTRA_CONFIG_DIR}/config.xml\")
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND IS_DIRECTORY \"${OSTRA_CONFIG_DIR}\"
     AND NOT EXISTS \"\${config}\" AND NOT IS_SYMLINK \"\${config}\")
    message(STATUS \"Installing: \${config}\")
    file(WRITE \"\${config}\" \"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?>
<configuration>
  <Corvane>
    <property name=\\\"UsernameHeader\\\" value=\\\"X-User\\\"/>
    <property name=\\\"LogoutPath\\\" value=\\\"/exchange/logout\\\"/>
  </Corvane>
</configuration>
\")
    execute_process(COMMAND chmod 0640 \"\${config}\")
  endif()
  " COMPONENT product)

if(TARGET mod_isapi_filter)
  execute_process(COMMAND ${OSTRA_APXS} -q LIBEXECDIR OUTPUT_VARIABLE OSTRA_APACHE_MODULE_DIR
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  install(TARGETS mod_isapi_filter LIBRARY DESTINATION ${OSTRA_APACHE_MODULE_DIR}
          PERMISSIONS ${lib_mode} COMPONENT product)
  add_dependencies(ostra_installed mod_isapi_filter)
  set(OSTRA_APACHE_MODULE ${OSTRA_APACHE_MODULE_DIR}/mod_isapi_filter.so)
  configure_file(${here}/apache/isapi_filter.load.in ${staging}/isapi_filter.load.in @ONLY)
  ostra_install_template(${staging}/isapi_filter.load.in ${OSTRA_APACHE_CONF_DIR}/mods-available
                         product)
  ostra_install_template(${here}/apache/isapi_filter.conf.in ${OSTRA_APACHE_CONF_DIR}/mods-available
                         product)
endif()

# The nginx host module, with Debian's module snippet (enabled by the postinst as Debian's nginx
# module packages enable theirs) and an example site that switches the filter on.
if(TARGET ngx_http_isapi_filter_module)
  install(TARGETS ngx_http_isapi_filter_module LIBRARY DESTINATION /usr/lib/nginx/modules
          PERMISSIONS ${lib_mode} COMPONENT product)
  add_dependencies(ostra_installed ngx_http_isapi_filter_module)
  install(FILES ${here}/nginx/mod-http-isapi-filter.conf DESTINATION /usr/share/nginx/modules-available
          PERMISSIONS ${lib_mode} COMPONENT product)
  ostra_install_template(${here}/nginx/ostragate.in /etc/nginx/sites-available product)
endif()

# --- the sample login pages ----------------------------------------------------------------------
set(login_dir lib/ostragate/login)
ostra_install_program(owalogon ${login_dir} owalogon.asp samples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/login/corvane.css
              ${CMAKE_SOURCE_DIR}/examples/login/halvet-logo.gif
        DESTINATION ${login_dir} PERMISSIONS ${lib_mode} COMPONENT samples)
ostra_install_template(${here}/apache/ostragate-samples.conf.in
                       ${OSTRA_APACHE_CONF_DIR}/conf-available samples)
add_dependencies(ostra_installed owalogon)

# --- the sign-in service ---------------------------------------------------------------------
# The program beside the filter (it reads config.xml from --config-dir, /etc/ostragate); its
# systemd unit and init script run it as ostra-signin (made by the package's postinst).
if(TARGET ostra-signin)
  set(signin_here ${here}/signin)
  install(TARGETS ostra-signin RUNTIME DESTINATION lib/ostragate PERMISSIONS ${exe_mode}
          COMPONENT signin)
  add_dependencies(ostra_installed ostra-signin)
  ostra_install_template(${signin_here}/ostra-signin.service.in /usr/lib/systemd/system signin)
  ostra_install_template(${signin_here}/ostra-signin.init.in /etc/init.d signin
                         RENAME ostra-signin PERMISSIONS ${exe_mode})
  install(FILES ${signin_here}/ostra-signin.logrotate DESTINATION /etc/logrotate.d
          RENAME ostra-signin PERMISSIONS ${lib_mode} COMPONENT signin)
  install(FILES ${CMAKE_SOURCE_DIR}/signin/pam/ostragate.pam DESTINATION /etc/pam.d
          RENAME ostragate PERMISSIONS ${lib_mode} COMPONENT signin)
  install(FILES ${signin_here}/README.Debian DESTINATION share/doc/ostragate-signin
          PERMISSIONS ${lib_mode} COMPONENT signin)
  # The front servers' parts, from the examples that the tests use, for the packaged socket:
  # a header of their own instead of the examples' first comment.
  set(signin_socket /run/ostra-signin/signin.sock)
  foreach(server apache nginx)
    file(READ ${CMAKE_SOURCE_DIR}/examples/${server}/signin.conf.in body)
    string(REGEX REPLACE "^(#[^\n]*\n)+" "" body "${body}")
    string(REPLACE "@SIGNIN_SOCKET@" ${signin_socket} body "${body}")
    file(READ ${signin_here}/${server}.header header)
    file(WRITE ${staging}/signin-${server}.conf "${header}${body}")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/examples/${server}/signin.conf.in ${signin_here}/${server}.header)
  endforeach()
  install(FILES ${staging}/signin-apache.conf DESTINATION ${OSTRA_APACHE_CONF_DIR}/conf-available
          RENAME ostragate-signin.conf PERMISSIONS ${lib_mode} COMPONENT signin)
  install(FILES ${staging}/signin-nginx.conf DESTINATION /etc/nginx/snippets
          RENAME ostragate-signin.conf PERMISSIONS ${lib_mode} COMPONENT signin)
  # The fail2ban filter of the service's audit lines and its jail (shipped switched off), for
  # sites that want bans at the firewall; the message catalogues are built into the program.
  install(FILES ${CMAKE_SOURCE_DIR}/signin/fail2ban/ostra-signin.conf
          DESTINATION /etc/fail2ban/filter.d PERMISSIONS ${lib_mode} COMPONENT signin)
  install(FILES ${CMAKE_SOURCE_DIR}/signin/fail2ban/jail-ostra-signin.conf
          DESTINATION /etc/fail2ban/jail.d RENAME ostra-signin.conf PERMISSIONS ${lib_mode}
          COMPONENT signin)
endif()

# --- ostractl ------------------------------------------------------------------------------------
# Beside the deliverables, as it reads their config.xml from its own directory; the link in sbin
# puts it on root's path (the program resolves the link to find its directory).
if(TARGET ostractl)
  install(TARGETS ostractl RUNTIME DESTINATION lib/ostragate PERMISSIONS ${exe_mode}
          COMPONENT product)
  add_dependencies(ostra_installed ostractl)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin/ostractl\")
    message(STATUS \"Installing: \${link} -> ../lib/ostragate/ostractl\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/sbin\")
    file(CREATE_LINK ../lib/ostragate/ostractl \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
    " COMPONENT product)
  set(ctl_dir ${CMAKE_SOURCE_DIR}/ctl)
  # The page's footer gets the product version here, so that the source names it nowhere.
  file(READ ${ctl_dir}/ostractl.8 page)
  string(REGEX REPLACE "(\n\\.TH [^\n]*)\"Ostragate\"" "\\1\"Ostragate ${OSTRA_PRODUCT_VERSION}\""
         page "${page}")
  file(WRITE ${staging}/ostractl.8 "${page}")
  execute_process(COMMAND gzip -9n -c ${staging}/ostractl.8 OUTPUT_FILE ${staging}/ostractl.8.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${ctl_dir}/ostractl.8)
  install(FILES ${staging}/ostractl.8.gz DESTINATION share/man/man8 PERMISSIONS ${lib_mode}
          COMPONENT product)
  install(FILES ${ctl_dir}/ostractl.bash-completion DESTINATION share/bash-completion/completions
          RENAME ostractl PERMISSIONS ${lib_mode} COMPONENT product)
endif()

include(${here}/debian.cmake)
