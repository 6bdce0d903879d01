.B vorlandmere\-anv\-milter
es el filtro de correo de VorlandMere Antivirus: un milter al que Postfix
o Sendmail pasan cada mensaje. Analiza cada parte del mensaje, tal como la
desempaquetaría un lector de correo, con el motor y las firmas del
producto, y rechaza, marca o retiene un mensaje con una detección según
digan los ajustes de
.BR [mail] .
Se ejecuta bajo systemd
.RB ( vorlandmere\-anv\-milter.service ),
y lo activa el administrador
.RB ( "mail.enabled = true" ,
luego
.BR "systemctl enable \-\-now vorlandmere\-anv\-milter" ).
SIGHUP vuelve a leer las firmas y los ajustes de
.BR [mail] .
@@
.SH ESTADO DE SALIDA
.TP
.B 0
Un final normal; tras
.BR \-\-check ,
la configuración y las firmas se pueden usar.
.TP
.B 1
Un error.
.TP
.B 2
No se aceptó la línea de órdenes.
.TP
.B 3
.BR \-\-check :
no se cargó ni una firma.
.TP
.B 78
El análisis del correo está desactivado en la configuración
.RB ( "mail.enabled = false" ).
.SH ARCHIVOS
.TP
.I /etc/vorlandmere/vorlandmere\-anv/vorlandmere\-anv.toml
La configuración
.RB ( [mail] ).
.TP
.I /var/lib/vorlandmere/vorlandmere\-anv/signatures/
Las firmas.
.TP
.I /run/vorlandmere\-anv/milter.sock
El socket del filtro, salvo que
.B mail.listen
nombre otro.
.SH VÉASE TAMBIÉN
.BR vorlandmere\-dova (8),
.BR vorlandmere\-zivize (1),
.BR postconf (5)
