.B vorlandmere\-anv
es la ventana de escritorio de VorlandMere Antivirus: el estado de la
protección, los análisis, la cuarentena, los eventos de seguridad, los
ajustes, el firewall y el manual de ayuda, en el idioma del usuario.
Trabaja a través del servicio de protección
.BR vorlandmere\-dova (8),
y lo dice en cada página mientras no puede alcanzarlo; con
.B \-\-sin\-daemon
analiza y lleva la cuarentena en su propio proceso.
@@
.SH ESTADO DE SALIDA
.TP
.B 0
Se cerró la ventana.
.TP
.B 1
La ventana no pudo arrancar (sin pantalla, o falta un módulo de Qt).
.SH ARCHIVOS
.TP
.I /etc/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
La configuración, común a todos los programas del producto.
.TP
.I /run/vorlandmere\-anv/vorlandmere\-dova.sock
El socket de control del servicio de protección.
.SH VÉASE TAMBIÉN
.BR vorlandmere\-bandeja (1),
.BR vorlandmere\-zivize (1),
.BR vorlandmere\-dova (8)
