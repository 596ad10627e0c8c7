# Sourced by the test wrappers. write_private_bus_config DIR writes
# DIR/session.conf: a session bus listening in DIR whose only service
# directory, DIR/services, is empty, so nothing installed on the machine is
# ever activated behind a test's back.
write_private_bus_config() {
  mkdir -p "$1/services"
  cat >"$1/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$1</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
