# The Debian packages, made by CPack's DEB generator from the install rules of install.cmake, one
# per install component:
#   ostragate          (product)  the filter, the Apache and nginx host modules, ostractl; no Qt
#   ostragate-panel    (panel)    the configuration program Ostrapanel, for a desktop
#   ostragate-samples  (samples)  the sample login pages (optional: samples, not the product)
#   ostragate-signin   (signin)   the sign-in service ostra-signin, the login pages to run
# scripts/package.sh builds them from a clean build directory and checks them with lintian.
#
# Adding a package: give its files an install component, add "component:package" to
# OSTRA_DEBIAN_PACKAGES, set its description and relations below, and put its maintainer scripts
# (if any) in debian/<package>.<script>; its docs, conffiles (whatever it installs under /etc,
# listed in OSTRA_DEBIAN_CONFFILES_<component>) and control members follow from the list.
set(debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(OSTRA_DEBIAN_PACKAGES product:ostragate panel:ostragate-panel samples:ostragate-samples
                          signin:ostragate-signin)

# Documentation every Debian package carries: copyright and the changelog (changelog.Debian.gz,
# as the version has a Debian revision); the server package also NEWS.Debian.gz, what changes
# behaviour on upgrade (apt-listchanges shows it).
foreach(doc changelog NEWS.Debian)
  execute_process(COMMAND gzip -9n -c ${debian}/${doc} OUTPUT_FILE ${staging}/${doc}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${debian}/${doc})
endforeach()
foreach(component_package ${OSTRA_DEBIAN_PACKAGES})
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${debian}/copyright DESTINATION share/doc/${package} PERMISSIONS ${lib_mode}
          COMPONENT ${component})
  install(FILES ${staging}/changelog.gz DESTINATION share/doc/${package}
          RENAME changelog.Debian.gz PERMISSIONS ${lib_mode} COMPONENT ${component})
endforeach()
install(FILES ${staging}/NEWS.Debian.gz DESTINATION share/doc/ostragate PERMISSIONS ${lib_mode}
        COMPONENT product)

# The module's binary interface: the Apache API version it was built against, as every Debian
# Apache module package depends on it (dh_apache2 does the same).
set(apache_depends "")
if(TARGET mod_isapi_filter)
  execute_process(COMMAND ${OSTRA_APXS} -q INCLUDEDIR OUTPUT_VARIABLE apache_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${apache_include}/ap_mmn.h mmn REGEX "^#define MODULE_MAGIC_NUMBER_MAJOR ")
  string(REGEX MATCH "[0-9]+" mmn "${mmn}")
  set(apache_depends "apache2-api-${mmn}, apache2-bin (>= 2.4.16)")
endif()
# The nginx module's: the nginx ABI that Debian's nginx provides and its module packages depend
# on (dh_nginx reads it from the same file). With both modules, either server will do: the
# package installs beside Apache, beside nginx, or both.
set(product_breaks "")
if(TARGET ngx_http_isapi_filter_module)
  file(STRINGS ${OSTRA_NGINX_SOURCE}/debian/libnginx-mod.abisubstvars nginx_abi REGEX "^nginx:abi=")
  string(REGEX REPLACE "^nginx:abi=" "" nginx_abi "${nginx_abi}")
  if(apache_depends)
    set(apache_depends "apache2-api-${mmn} | ${nginx_abi}")
    set(product_breaks "apache2-bin (<< 2.4.16)")
  else()
    set(apache_depends "${nginx_abi}")
  endif()
endif()

# Conffiles: everything the packages ship under /etc.
set(OSTRA_DEBIAN_CONFFILES_product ${OSTRA_APACHE_CONF_DIR}/mods-available/isapi_filter.conf
                                   ${OSTRA_APACHE_CONF_DIR}/mods-available/isapi_filter.load)
if(TARGET ngx_http_isapi_filter_module)
  list(APPEND OSTRA_DEBIAN_CONFFILES_product /etc/nginx/sites-available/ostragate)
endif()
set(OSTRA_DEBIAN_CONFFILES_samples ${OSTRA_APACHE_CONF_DIR}/conf-available/ostragate-samples.conf)
set(OSTRA_DEBIAN_CONFFILES_signin /etc/init.d/ostra-signin /etc/logrotate.d/ostra-signin
                                  /etc/pam.d/ostragate
                                  ${OSTRA_APACHE_CONF_DIR}/conf-available/ostragate-signin.conf
                                  /etc/nginx/snippets/ostragate-signin.conf
                                  /etc/fail2ban/filter.d/ostra-signin.conf
                                  /etc/fail2ban/jail.d/ostra-signin.conf)

# Each package's control members (its maintainer scripts and conffiles, under their own names),
# handed to CPack.
foreach(component_package ${OSTRA_DEBIAN_PACKAGES})
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  string(TOUPPER ${component} COMPONENT)
  set(members "")
  foreach(script preinst postinst prerm postrm)
    if(EXISTS ${debian}/${package}.${script})
      configure_file(${debian}/${package}.${script} ${staging}/control/${component}/${script}
                     COPYONLY)
      list(APPEND members ${staging}/control/${component}/${script})
    endif()
  endforeach()
  if(OSTRA_DEBIAN_CONFFILES_${component})
    list(JOIN OSTRA_DEBIAN_CONFFILES_${component} "\n" conffiles)
    file(WRITE ${staging}/control/${component}/conffiles "${conffiles}\n")
    list(APPEND members ${staging}/control/${component}/conffiles)
  endif()
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_CONTROL_EXTRA ${members})
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostragate)
# The Debian version is the product version and the packaging's own revision, which the
# changelog's newest entry gives; an entry for another product version stops the configure step.
file(STRINGS ${debian}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^ostragate \\(([^)]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "${debian}/changelog: its first line names no version with a revision")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL OSTRA_PRODUCT_VERSION)
  message(FATAL_ERROR "${debian}/changelog: its newest entry is for ${CMAKE_MATCH_1}, the "
                      "product is ${OSTRA_PRODUCT_VERSION}")
endif()
set(OSTRA_DEBIAN_VERSION ${OSTRA_PRODUCT_VERSION}-${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VERSION ${OSTRA_PRODUCT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VENDOR "Ostragate developers")
set(CPACK_PACKAGE_CONTACT "Ostragate developers <ostragate@example.org>")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/_CPack)
# Absolute destinations (/etc/apache2, Apache's module directory) need DESTDIR installs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr) # the prefix of the install that DESTDIR stages
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # dpkg-shlibdeps on every binary
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Until 1.2.0.1 one package held the configuration program too: the packages that took its files
# over replace them there, and need the server package of their own version.
set(single_package "ostragate (<< 1.2.0.1-2~)")
set(same_server "ostragate (= ${OSTRA_DEBIAN_VERSION})")

# The server: nothing of Qt or of a display. Its postinst makes the group of config.xml.
set(CPACK_DEBIAN_PRODUCT_PACKAGE_DEPENDS "adduser, ${apache_depends}")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_BREAKS "${product_breaks}")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_SUGGESTS "ostragate-panel, ostragate-signin")
set(CPACK_COMPONENT_PRODUCT_DESCRIPTION
    "login gate for a webmail site, as an Apache httpd module
Ostragate decides for every request to the protected site, from its path,
the client address and a signed session cookie, whether it passes, is sent
to the login pages with its return address, or is refused. It keeps
sessions alive, ends them on the logout path and hands the user name to the
site in a request header.
.
This package holds the filter module (/usr/lib/ostragate/Ostragate.so),
the Apache and nginx modules that host it (enabled on installation) and
the command-line tool ostractl; it needs no display. The configuration is
kept in /etc/ostragate/config.xml. The desktop configuration program is
in ostragate-panel.")

# The desktop program: started as root through pkexec from its desktop entry.
set(CPACK_DEBIAN_PANEL_PACKAGE_DEPENDS "${same_server}")
set(CPACK_DEBIAN_PANEL_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PANEL_PACKAGE_BREAKS "${single_package}")
set(CPACK_DEBIAN_PANEL_PACKAGE_REPLACES "${single_package}")
set(CPACK_DEBIAN_PANEL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_PANEL_DESCRIPTION
    "login gate for a webmail site - desktop configuration program
Ostrapanel edits Ostragate's settings in /etc/ostragate/config.xml on a
property sheet of five pages and restarts the web server so that the
filter picks them up. It runs as root, through pkexec from its desktop
entry.
.
The server package ostragate holds the filter and the command-line tool
ostractl, which does the same without a display.")

set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS "${same_server}")
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION
    "login gate for a webmail site - sample login pages
Sample login pages for Ostragate: a sign-in form that checks users against
an htpasswd file and mints the session cookie that the filter verifies.
They show what a site's own login pages must do; they are not meant for
production: the login pages to run are in ostragate-signin.
.
Apache serves them under the filter's virtual web path once the
configuration ostragate-samples is enabled (a2enconf ostragate-samples).
They run as the web server's user and read the cookie secret, which on new
installations only the group ostra-signin reads: for a trial, add the web
server's user to it (adduser www-data ostra-signin) and restart the server.")

# The sign-in service: the server of its own version (its settings are keys of the gate's
# config.xml), adduser for its user, init-system-helpers for the unit's and the init script's
# handling (invoke-rc.d --skip-systemd-native), runuser (util-linux) to tell whether the user
# reads config.xml.
set(CPACK_DEBIAN_SIGNIN_PACKAGE_DEPENDS "${same_server}, adduser")
set(CPACK_DEBIAN_SIGNIN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_SIGNIN_PACKAGE_SUGGESTS "apache2 | nginx")
set(CPACK_COMPONENT_SIGNIN_DESCRIPTION
    "login gate for a webmail site - sign-in service
The sign-in service ostra-signin serves the login pages of Ostragate behind
Apache or nginx on a Unix socket, checks user names and passwords against
an htpasswd file, PAM or an LDAP directory, throttles guessing per client
address, and mints the session cookie that the filter verifies.
.
It runs as its own system user under systemd (ostra-signin.service) or its
init script. The package holds the Apache configuration and the nginx
snippet that send the login pages to it, and the PAM service ostragate.")

include(CPack)
