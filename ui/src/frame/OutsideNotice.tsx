// Shown when the page is opened outside the program's window.
export function OutsideNotice() {
  return (
    <div className="outside-notice" role="alert">
      <div className="outside-card">
        <h1>Pelvarix</h1>
        <p>Diese Seite ist die Oberfläche des Pelvarix-Programms und läuft nur in dessen Fenster.</p>
        <p className="hint">Bitte starte Pelvarix auf deinem Computer. Eine Version für den Browser folgt später.</p>
      </div>
    </div>
  );
}
