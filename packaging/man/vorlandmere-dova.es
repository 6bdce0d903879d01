.B vorlandmere\-dova
es el servicio de protección de VorlandMere Antivirus. Se ejecuta como
root bajo systemd
.RB ( vorlandmere\-dova.service ):
análisis al acceso con fanotify, sensores de comportamiento en eBPF, un
firewall nftables, comprobaciones de rootkits y de integridad de los
paquetes, una cuarentena cifrada, actualizaciones firmadas de las firmas,
el registro de eventos, la consola de gestión y la telemetría. Los
programas del producto hablan con él por su socket de control.
.PP
SIGHUP
.RB ( "systemctl reload vorlandmere\-dova" )
vuelve a leer la configuración y las firmas; las que rigen siguen en vigor
cuando las nuevas no se pueden usar. SIGTERM lo detiene. Instalar el
paquete lo pone en marcha con la configuración de fábrica: el bloqueo al
acceso y los sensores con
.B enforce = true
desde el primer momento.
@@
.SH ESTADO DE SALIDA
.TP
.B 0
Un final normal, también tras
.B \-\-check
y
.BR \-\-migrar .
.TP
.B 1
Un error al arrancar o durante la marcha, escrito en la salida de errores.
.TP
.B 2
No se aceptó la línea de órdenes.
.TP
.B 70
La salida de emergencia: la protección en tiempo real quedó trabada y el
servicio termina para que systemd lo arranque de nuevo.
.TP
.B 77
El núcleo rechaza una función que la configuración activa (fanotify bajo
el filtro seccomp de un contenedor o un módulo de seguridad); la línea
nombra el ajuste que la desactiva.
.TP
.B 78
La configuración no se puede usar.
.SH ARCHIVOS
.TP
.I /etc/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
La configuración.
.TP
.I /usr/share/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
Los valores de fábrica.
.TP
.I /etc/vorlandmere/vorlandmere\-anv/rules.d/
Las reglas locales.
.TP
.I /var/lib/vorlandmere/vorlandmere\-anv/signatures/
Las firmas.
.TP
.I /var/lib/vorlandmere/vorlandmere\-anv/quarantine/
La cuarentena cifrada y su clave.
.TP
.I /var/log/vorlandmere/vorlandmere\-anv/events.jsonl
El registro de eventos de seguridad.
.TP
.I /run/vorlandmere\-anv/vorlandmere\-dova.sock
El socket de control.
.SH VÉASE TAMBIÉN
.BR vorlandmere\-zivize (1),
.BR vorlandmere\-anv (1),
.BR vorlandmere\-anv\-milter (8),
.BR systemctl (1),
.BR journalctl (1),
.BR nft (8)
