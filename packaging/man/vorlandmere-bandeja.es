.B vorlandmere\-bandeja
es el icono de la bandeja de VorlandMere Antivirus: el estado de la
protección de un vistazo, avisos de los nuevos eventos de seguridad y un
menú que abre la ventana
.BR vorlandmere\-anv (1).
Pregunta el estado al servicio de protección
.BR vorlandmere\-dova (8)
a intervalos.
@@
.SH ESTADO DE SALIDA
.TP
.B 0
Se cerró el icono desde su menú o terminó la sesión.
.TP
.B 1
El icono no pudo arrancar (sin pantalla o sin bandeja).
.SH ARCHIVOS
.TP
.I ~/.config/vorlandmere/vorlandmere\-anv/bandeja.conf
Los ajustes propios del icono.
.TP
.I /run/vorlandmere\-anv/vorlandmere\-dova.sock
El socket de control del servicio de protección.
.SH VÉASE TAMBIÉN
.BR vorlandmere\-anv (1),
.BR vorlandmere\-zivize (1),
.BR vorlandmere\-dova (8)
